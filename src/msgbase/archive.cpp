// Appending stored room messages to their room's archive file as text.
#include "common/host.h"
#include "msgbase/archive.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "common/netlog.h"
#include "common/tables.h"
#include "common/timekeeping.h"
#include "msgbase/msgfile.h"
#include "platform/platform.h"

namespace kvn {

namespace {

// Bounds one piece at 149 characters. The pieces are joined again unchanged, so the size does not
// show in the archive.
constexpr size_t kChunkSize = 150;

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_break(unsigned char c) { return c == '\r' || c == '\f'; }

// Folds only ASCII letters, independent of the locale; bytes above 127 must match exactly.
bool same_nocase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if ((x >= 'A' && x <= 'Z' ? x + 32 : x) != (y >= 'A' && y <= 'Z' ? y + 32 : y)) return false;
  }
  return true;
}

// Each call adds at most 95 characters; a longer piece is cut, not spilled past buf.
__attribute__((format(printf, 2, 3))) void piece(std::string& out, const char* format, ...) {
  char buf[96];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  out += buf;
}

}  // namespace

std::string archive_header_line(const Host& host, const MessageRecord& m) {
  std::string out;
  piece(out, " %s", (m.anonymous & 1) ? " Anon msg;" : "");
  if (m.date) piece(out, " %s", format_date(m.date).c_str());
  if (m.time) {
    int h, mi, s;
    split_time_code(m.time, h, mi, s);
    piece(out, " %d:%02d", h, mi);
  }
  if (m.author[0]) piece(out, " from %s", m.author);
  if (m.nodeName[0]) piece(out, " @ %s", m.nodeName);
  if (!same_nocase(m.room, host.roombuf.name())) piece(out, " in %s>", m.room);
  if (m.to[0]) piece(out, " to %s", m.to);
  if (m.Q[0]) piece(out, " (on %s)", m.Q);
  return out;
}

namespace {

// DOS text mode: every LF is stored as CR LF.
void put_text(std::string& out, const char* s) {
  for (; *s; ++s) {
    if (*s == '\n') out += '\r';
    out += *s;
  }
}

}  // namespace

const char* next_chunk(char* dest, const char* text, size_t size) {
  size_t n = size > 1 ? size - 1 : 1;
  size_t k = 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  // A CR or FF is a piece by itself, and the whitespace loop below stops before one: "ab  c\r"
  // comes out as "ab  ", "c" and "\r".
  if (is_break(*p)) {
    dest[0] = static_cast<char>(*p);
    dest[1] = '\0';
    return text + 1;
  }
  while (*p && !is_space(*p) && k < n) dest[k++] = static_cast<char>(*p++);
  while (*p && is_space(*p) && !is_break(*p) && k < n) dest[k++] = static_cast<char>(*p++);
  // A word longer than n is split and its rest starts the next piece. Non-empty text always
  // advances by at least one character, which is what ends the loop in archive_message.
  dest[k] = '\0';
  return reinterpret_cast<const char*>(p);
}

bool archive_message(Host& host, const MessageRecord& m, const char* name) {
  int fd = open_with_retries(name, OpenMode::update);
  if (fd < 0 && errno == ENOENT) fd = open_with_retries(name, OpenMode::create_new);
  if (fd < 0) {
    netlog_event(host, as_notice(kEvOpenFailed), "%s", name);
    return false;
  }
  std::string out;
  put_text(out, archive_header_line(host, m).c_str());
  put_text(out, "\n ");
  char chunk[kChunkSize];
  for (const char* t = m.text; *t;) {
    t = next_chunk(chunk, t, sizeof chunk);
    put_text(out, chunk);
  }
  put_text(out, "\n ");
  long long end = file_size(fd);
  bool ok = end >= 0 && write_exact_at(fd, static_cast<uint64_t>(end), out.data(), out.size());
  close_file(fd);
  if (!ok) netlog_event(host, kEvText, "Can't write archive %s", name);
  return ok;
}

}  // namespace kvn
