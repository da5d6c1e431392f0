// Writing and reading messages in the network form.
#include "common/host.h"
#include "msgbase/netformat.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/bytes.h"
#include "common/netconfig.h"
#include "common/netlog.h"
#include "common/tables.h"
#include "common/text.h"
#include "common/timekeeping.h"
#include "msgbase/msgfile.h"
#include "msgbase/notice.h"
#include "platform/platform.h"

namespace kvn {

namespace {

// Turns a MessageRecord into lettered fields that each end in NUL, and back. Output goes through a
// NetSink, so the same writer can feed a block transfer or a memory buffer. Input comes byte by
// byte from net_getc, which refills from a descriptor or walks bytes already in memory.
// open_net_file or net_file_from_bytes must set up the NetFile first. read_net_msg then clears the
// record and fills it field by field, so its contents are a whole message only when it returns 1.
constexpr uint8_t kPad = 0x1A;  // the block transfer's padding
constexpr size_t kReadChunk = 4096;
// Years (counted from 1900) whose every day has a 16-bit day number: 1975 to 2153.
constexpr long kFirstNetYear = 75;
constexpr long kLastNetYear = 253;
const char* const kMonthWords[13] = {"???", "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void put_byte(NetSink sink, uint8_t b) { sink(&b, 1); }

void send_date(NetSink sink, uint16_t date) {
  int y, m, d;
  split_day_number(date, y, m, d);
  // The year may take three digits: 105, 3, 7 goes out as D105Mar07, and parse_net_date reads
  // digits up to the first letter.
  net_field(sink, "D%02d%s%02d", y, kMonthWords[m >= 0 && m <= 12 ? m : 0], d);
}

void send_time(NetSink sink, uint16_t time) {
  int h, m, s;
  split_time_code(time, h, m, s);
  bool pm = h >= 12;
  // Noon hours go out as 00, not 12: 12:30 becomes "00:30 pm" and 13:05 "01:05 pm", so the reader
  // only has to add 12. Seconds are not sent.
  net_field(sink, "C%02d:%02d %cm", pm ? h - 12 : h, m, pm ? 'p' : 'a');
}

// Skips a value the reader does not know, up to its NUL.
void skip_value(NetFile& f) {
  int c;
  do {
    c = net_getc(f);
  } while (c > 0);
}

}  // namespace

NetSink transfer_sink(Transfer& t) {
  // The sink holds a reference, so t must outlive it.
  return [&t](const uint8_t* data, size_t n) { return send_bytes(t, data, n); };
}

void net_field(NetSink sink, const char* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) return;
  // vsnprintf returns the length it needed, not what it wrote: a 600-character field is cut to
  // 511, and its NUL makes 512 bytes.
  if (static_cast<size_t>(n) >= sizeof buf) n = sizeof buf - 1;
  sink(reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n) + 1);
}

void send_net_msg(const Host& host, MessageRecord& m, NetSink sink) {
  // These defaults are written into the caller's record and stay there after the send.
  if (!m.orig_id[0]) copy_cstr(m.orig_id, sizeof m.orig_id, host.cfg.node_id().c_str());
  if (!m.nodeName[0]) copy_cstr(m.nodeName, sizeof m.nodeName, host.cfg.node_name().c_str());
  bool anon = m.anonymous & 1;
  if (m.author[0]) net_field(sink, "A%s", anon ? "Anon" : m.author);
  // An anonymous message goes out without its date and time as well as its author.
  if (!anon && m.date) send_date(sink, m.date);
  if (!anon && m.time) send_time(sink, m.time);
  net_field(sink, "N%s", m.nodeName);
  net_field(sink, "O%s", m.orig_id);
  if (m.X[0]) net_field(sink, "X%s", m.X);
  if (m.room[0]) net_field(sink, "R%s", m.room);
  if (m.srcId) {
    // The id travels as its high and low 16-bit halves: 65541 is sent as "1 5".
    net_field(sink, "S%lu %lu", static_cast<unsigned long>(m.srcId / 65536),
              static_cast<unsigned long>(m.srcId % 65536));
  }
  if (m.path[0]) net_field(sink, "P%s", m.path);
  if (m.to[0]) net_field(sink, "T%s", m.to);
  size_t n = 0;
  while (n < sizeof m.text && m.text[n] && static_cast<uint8_t>(m.text[n]) != kPad) ++n;
  // The text bypasses net_field, whose buffer would cut it at 511 bytes.
  put_byte(sink, 'M');
  sink(reinterpret_cast<const uint8_t*>(m.text), n);
  put_byte(sink, 0);
}

bool open_net_file(NetFile& f, const std::string& path) {
  // The reset also clears capture, so a caller that wants one sets it after opening.
  f = NetFile{};
  f.fd = open_with_retries(path, OpenMode::read);
  return f.fd >= 0;
}

void net_file_from_bytes(NetFile& f, const std::vector<uint8_t>& bytes) {
  f = NetFile{};
  f.buf = bytes;
}

void close_net_file(NetFile& f) {
  close_file(f.fd);
  f.buf.clear();
  f.pos = 0;
}

int net_getc(NetFile& f) {
  if (f.pos >= f.buf.size()) {
    if (f.fd < 0) {
      f.at_end = true;
      return -1;
    }
    f.buf.resize(kReadChunk);
    long n = read_some(f.fd, f.buf.data(), kReadChunk);
    // A failed read and an empty one both leave the buffer empty, which counts as the end.
    f.buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    f.pos = 0;
    if (f.buf.empty()) {
      f.at_end = true;
      return -1;
    }
  }
  uint8_t c = f.buf[f.pos++];
  if (f.capture) f.capture->push_back(c);
  return c;
}

int read_net_field(char* dest, NetFile& f, size_t size) {
  size_t n = 0;
  int lost = 0;
  for (;;) {
    int c = net_getc(f);
    if (c <= 0) break;
    // One place is kept for the NUL, so size must be at least 1. With size 20, a value of 22
    // characters keeps 19 and returns 3.
    if (n + 1 < size) {
      if (c != kPad) dest[n++] = static_cast<char>(c);
    } else {
      ++lost;
    }
  }
  dest[n] = '\0';
  return lost;
}

uint16_t parse_net_date(const char* v) {
  char* p = nullptr;
  long year = std::strtol(v, &p, 10);  // saturates: never wraps, whatever the digits
  char word[16];
  size_t n = 0;
  while (is_letter(static_cast<unsigned char>(*p))) {
    if (n + 1 < sizeof word) word[n++] = *p;
    ++p;
  }
  word[n] = '\0';
  // A word of 15 or more letters fills the buffer and may have been cut, so it is not looked up.
  int k = n < sizeof word - 1 ? match_keyword(word, kMonthWords, 13) : kNotFound;
  int month = k >= 2 ? k - 1 : 0;
  long day = std::strtol(p, nullptr, 10);
  // A date the day numbers cannot hold is no date at all.
  if (year < kFirstNetYear || year > kLastNetYear || day < 1 || day > 31) return 0;
  return day_number(static_cast<int>(year), month, static_cast<int>(day));
}

uint16_t parse_net_time(const char* v) {
  long hour = std::strtol(v, nullptr, 10);
  const char* colon = std::strchr(v, ':');
  long minute = colon ? std::strtol(colon + 1, nullptr, 10) : 0;  // no colon: on the hour
  // A time of day outside the day is no time at all; tested before the 12 hours are added.
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59) return 0;
  // "00:30 pm" becomes 12:30, matching what send_time writes.
  if (std::strpbrk(v, "pP")) hour += 12;
  if (hour > 23) return 0;
  return time_code(static_cast<int>(hour), static_cast<int>(minute), 0);
}

uint32_t parse_net_src(const char* v) {
  unsigned long first = std::strtoul(v, nullptr, 10);
  const char* space = std::strchr(v, ' ');
  if (!space) return static_cast<uint32_t>(first);  // one number: the whole id
  unsigned long second = std::strtoul(space + 1, nullptr, 10);
  return static_cast<uint32_t>(first * 65536ul + second);
}

int read_net_msg(Host& host, NetFile& f, MessageRecord& m) {
  post_pending_notices(host);
  clear_message(m);
  char scratch[20];
  for (;;) {
    int letter = net_getc(f);
    if (letter < 0) return 0;
    if (letter == kPad) continue;
    int lost = 0;
    switch (letter) {
      case 'D':
        lost = read_net_field(scratch, f, sizeof scratch);
        m.date = parse_net_date(scratch);
        break;
      case 'C':
        lost = read_net_field(scratch, f, sizeof scratch);
        m.time = parse_net_time(scratch);
        break;
      case 'S':
        lost = read_net_field(scratch, f, sizeof scratch);
        m.srcId = parse_net_src(scratch);
        break;
      case 'M':
        lost = read_net_field(m.text, f, sizeof m.text);
        if (lost) netlog_event(host, kEvText, "lost %d chars on field %c", lost, letter);
        return f.at_end ? 0 : 1;  // a text cut off by the end of the file is not a message
      default: {
        size_t size = 0;
        if (char* field = message_field(m, letter, size)) {
          lost = read_net_field(field, f, size);
        } else {
          skip_value(f);
        }
        break;
      }
    }
    if (lost) netlog_event(host, kEvText, "lost %d chars on field %c", lost, letter);
  }
}

}  // namespace kvn
