/*
 * Copies the text byte by byte, turning control bytes into escapes of two or four characters; a
 * backslash already in the text passes unchanged, so the result cannot be decoded back
 * unambiguously.
 */
#include "common/terminal_text.h"

#include <cstdio>

namespace kvn {

namespace {

bool is_control(unsigned char c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string terminal_text(const std::string& text, bool line_breaks) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (!is_control(c) || (line_breaks && (c == '\n' || c == '\t'))) {
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      // Four characters and the NUL: 0x9B becomes \x9b.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace kvn
