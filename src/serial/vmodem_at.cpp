// The virtual modem's command line interpreter.
#include "serial/vmodem_at.h"

#include <cstring>

#include "common/text.h"

namespace kvn {

namespace {

// Characters gather in line_ until a CR, when take hands what follows AT to execute, which walks
// the commands from left to right and changes settings_ as it goes. The walk ends in an OK or
// ERROR through result, or in a dial or answer action with no result word, because that outcome is
// not yet known. Settings changed before a failing command stay changed.
constexpr size_t kCommandLineMax = 255;

// Leaves i on the first character that is not a digit and gives 0 when there are none, so a bare E
// acts as E0.
int number_at(const std::string& s, size_t& i) {
  int v = 0;
  while (i < s.size() && is_digit(static_cast<unsigned char>(s[i]))) v = v * 10 + (s[i++] - '0');
  return v;
}

void text_line(const std::string& s, std::string& out) { out += "\r\n" + s + "\r\n"; }

}  // namespace

ModemAction ModemCommands::take(uint8_t c, std::string& out) {
  // The echo comes before the line runs, so the CR that ends ATE0 is still echoed.
  if (settings_.echo) out += static_cast<char>(c);
  if (c == '\r') {
    std::string line;
    // Empties line_ before execution, so the next character starts a new line whichever way this
    // one returns.
    line.swap(line_);
    bool overflow = overflow_;
    overflow_ = false;
    if (overflow) {
      result(ModemResult::error, 0, out);
    } else if (line.size() >= 2 && equal_nocase_n(line.c_str(), "AT", 2)) {
      return execute(line.substr(2), out);
    }
    return {};
  }
  if (c == 8 || c == 127) {
    if (!line_.empty()) line_.pop_back();
    return {};
  }
  if (c < 32 || c > 126) return {};
  // The flag holds until the CR, which then answers ERROR instead of running a truncated line.
  if (line_.size() >= kCommandLineMax) {
    overflow_ = true;
    return {};
  }
  line_ += static_cast<char>(c);
  return {};
}

ModemAction ModemCommands::execute(const std::string& cmds, std::string& out) {
  size_t i = 0;
  while (i < cmds.size()) {
    char c = to_upper(static_cast<unsigned char>(cmds[i++]));
    if (c == ' ') continue;
    switch (c) {
      // D consumes the rest of the line: E0DT5551 turns echo off, then returns T5551 as the
      // number.
      case 'D': return ModemAction{ModemAction::dial, cmds.substr(i)};
      case 'A': return ModemAction{ModemAction::answer, ""};
      case 'Z':
        settings_ = Settings{};
        result(ModemResult::ok, 0, out);
        return {};
      case 'E': settings_.echo = number_at(cmds, i) != 0; break;
      case 'V': settings_.verbose = number_at(cmds, i) != 0; break;
      case 'Q': settings_.quiet = number_at(cmds, i) != 0; break;
      case 'H': number_at(cmds, i); break;
      case 'O': result(ModemResult::error, 0, out); return {};
      case '&': {
        char what = 0;
        if (i < cmds.size()) what = to_upper(static_cast<unsigned char>(cmds[i++]));
        number_at(cmds, i);
        if (what == 'F') settings_ = Settings{};
        break;
      }
      case 'S': {
        // S0=2 reads register 0, steps over the sign and stores 2; values for other registers are
        // parsed and dropped.
        int reg = number_at(cmds, i);
        if (i < cmds.size() && cmds[i] == '=') {
          ++i;
          int v = number_at(cmds, i);
          if (reg == 0) settings_.auto_answer = v;
        } else if (i < cmds.size() && cmds[i] == '?') {
          ++i;
          text_line(std::to_string(reg == 0 ? settings_.auto_answer : 0), out);
        }
        break;
      }
      default:
        if (!is_letter(static_cast<unsigned char>(c)) && !strchr("\\%+#*", c)) {
          result(ModemResult::error, 0, out);
          return {};
        }
        number_at(cmds, i);  // any other command is accepted, so real init strings work
        break;
    }
  }
  result(ModemResult::ok, 0, out);
  return {};
}

void ModemCommands::result(ModemResult r, long speed, std::string& out) const {
  if (settings_.quiet) return;
  // Both tables are indexed by ModemResult, so their order must match the enum: busy is 6 there
  // and gives BUSY or code 7.
  static const char* const kWords[] = {"OK",    "CONNECT",     "RING", "NO CARRIER",
                                       "ERROR", "NO DIALTONE", "BUSY"};
  static const int kCodes[] = {0, 1, 2, 3, 4, 6, 7};
  int k = static_cast<int>(r);
  std::string word = kWords[k];
  if (r == ModemResult::connect) word += " " + std::to_string(speed);
  if (settings_.verbose) {
    text_line(word, out);
  } else {
    out += std::to_string(kCodes[k]) + "\r";
  }
}

}  // namespace kvn
