// Writing, echoing and posting net log events.
#include "common/host.h"
#include "common/netlog.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <deque>

#include "common/callstate.h"
#include "common/hostfiles.h"
#include "common/netconfig.h"
#include "common/terminal_text.h"
#include "common/timekeeping.h"
#include "platform/platform.h"

namespace kvn {


namespace {

constexpr size_t kTextMax = 63;
constexpr size_t kTooLongKeep = 62;


std::string apply_display_format(int type, const std::string& text) {
  return event_display_text(type, text);
}

std::string vformat(const char* format, va_list ap) __attribute__((format(printf, 1, 0)));
std::string vformat(const char* format, va_list ap) {
  char small[512];
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(&big[0], big.size(), format, ap);
  big.resize(static_cast<size_t>(n));
  return big;
}

// An error event while netconfg.inp is still being read comes before "#maxlogrec" may have been
// seen: until then the ring is the one the file holds, so no record lands past its end.
void write_ring(Host& host, const NetLogRecord& r);

unsigned ring_slots(Host& host, int fd) {
  if (host.netconfig.maxlogrec != 0) return netlog_slots(host);
  long long size = file_size(fd);
  long long held = size > 2 ? (size - 2) / static_cast<long long>(NetLogRecord::kSize) : 0;
  return held > 0 && held <= 0xFFFF ? static_cast<unsigned>(held) : netlog_slots(host);
}

// Appends the record to the ring. A stored index at or beyond maxlogrec (a log made for a larger
// ring) restarts at slot 0, so nothing is ever written outside the configured ring.
void write_record(Host& host, const NetLogRecord& r) {
  // Several lines write the ring at once: one record at a time, each after the newest index.
  // A lock that cannot be had within 5 s does not cost the record.
  bool locked = host.files.lines_lock >= 0 && lock_range_within(host.files.lines_lock, kLinesLogByte, 1, 50);
  write_ring(host, r);
  if (locked) unlock_range(host.files.lines_lock, kLinesLogByte, 1);
}

void write_ring(Host& host, const NetLogRecord& r) {
  int fd = host.files.netlog;
  uint8_t ib[2] = {0, 0};
  read_exact_at(fd, 0, ib, 2);
  unsigned index = get16(ib);
  unsigned slots = ring_slots(host, fd);
  if (index >= slots) index = 0;
  if (!write_exact_at(fd, 2 + uint64_t{NetLogRecord::kSize} * index, r.data(), NetLogRecord::kSize)) {
    host.files.netlog = -1;  // the crash logs again; let it only echo
    crash(0x201);
  }
  index = index + 1 == slots ? 0 : index + 1;
  put16(ib, static_cast<uint16_t>(index));
  write_exact_at(fd, 0, ib, 2);
  commit_file(fd);
}

// How the journal ranks an event's console line: failures of a call as notices, what is also
// posted to the Aide room as a warning, a crash as an error.
int event_priority(int type) {
  if (type < 0) return kPriorityWarning;
  switch (type) {
    case kEvNoDialtone: case kEvNoCarrier: case kEvBusy: case kEvNotStable:
    case kEvGetCmdFailed: case kEvRcvFailed: case kEvSendStartFailed: case kEvSendEndError:
    case kEvCarrierLost: case kEvRcvMailFailed: case kEvRcvMsgFailed:
      return kPriorityNotice;
    case kEvOpenFailed: case kEvFlushError: case kEvWriteMsgError:
      return kPriorityError;
    default:
      return kPriorityInfo;
  }
}

// The call's share of the ring: half of it, the count of what was left out and the last events.
unsigned share_slots(Host& host) { return ring_slots(host, host.files.netlog) / kCallRingDivisor; }
size_t tail_slots(unsigned share) { return std::min<size_t>(kCallTail, share > 1 ? (share - 1) / 2 : 0); }

// Stores the record, or holds it back once the call has used the head of its share.
void store_in_share(Host& host, const NetLogRecord& r) {
  CallShare& call = host.call_share;
  if (!call.active) {
    write_record(host, r);
    return;
  }
  unsigned slots = share_slots(host);
  size_t keep = tail_slots(slots);
  if (call.stored + keep + 1 < slots) {
    ++call.stored;
    write_record(host, r);
    return;
  }
  call.tail.push_back(r);
  if (call.tail.size() <= keep) return;
  const NetLogRecord& out = call.tail.front();
  ++call.dropped;
  ++call.dropped_of[out.type()];
  call.last_dropped = out;
  call.tail.pop_front();
}

std::string notice_kind_text(int kind) {
  if (kind == kNoticeTooLong) return "log text too long";
  if (kind == kNoticeBadPassword) return "Bad network password";
  return event_text[kind];
}

void record_event(Host& host, int type, const std::string* formatted) {
  int kind = type < 0 ? -type : type;
  if (kind < 1 || kind >= kEventTypes) return;
  DateTime t = now();
  NetLogRecord r;
  r.set_type(static_cast<uint8_t>(kind));
  r.set_date(day_number(t.year, t.month, t.day));
  r.set_time(time_code(t.hour, t.minute, t.second));
  if (formatted) {
    std::string text = *formatted;
    if (text.size() > kTextMax) {
      char head[64];
      snprintf(head, sizeof head, "log text too long, type=%d, string=", type);
      post_notice(host, kNoticeTooLong, head + text + "=\n");
      text.resize(kTooLongKeep);
    }
    r.set_text(text);
  }
  log_trace(r, event_priority(type));
  report_event(host, kind, r.text());
  if (host.files.netlog < 0) return;
  store_in_share(host, r);
  if (type < 0) post_notice(host, kind, apply_display_format(kind, r.text()) + " - " + host.call_node_name);
}

}  // namespace

std::string event_display_text(int type, const std::string& text) {
  if (type < 0 || type >= kEventTypes) return text;
  char buf[256];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  snprintf(buf, sizeof buf, event_text[type], text.c_str());
#pragma GCC diagnostic pop
  return buf;
}

void netlog_reset(Host& host) {
  host.call_node_name.clear();
  host.notice_sink = nullptr;
  host.posting_notice = false;
  host.call_share = CallShare{};
}

void set_notice_sink(Host& host, NoticeSink sink) { host.notice_sink = sink; }

void post_notice(Host& host, const std::string& text) {
  if (!host.notice_sink || host.posting_notice) return;
  host.posting_notice = true;
  host.notice_sink(host, text);
  host.posting_notice = false;
}

void post_notice(Host& host, int kind, const std::string& text) {
  CallShare& call = host.call_share;
  if (call.active && kind >= 0 && kind < kNoticeKinds) {
    if (call.posted[kind] >= kNoticesPerKind) {
      ++call.unposted[kind];
      return;
    }
    ++call.posted[kind];
  }
  post_notice(host, text);
}

void netlog_call_begin(Host& host) {
  host.call_share = CallShare{};
  host.call_share.active = true;
}

void netlog_call_end(Host& host, bool post_unposted) {
  if (!host.call_share.active) return;
  CallShare s = std::move(host.call_share);
  host.call_share = CallShare{};
  if (s.dropped > 0 && host.files.netlog >= 0) {
    int most = 1;
    for (int t = 1; t < kEventTypes; ++t) {
      if (s.dropped_of[t] > s.dropped_of[most]) most = t;
    }
    // In the place of the events it counts, with the time of the last of them.
    char text[128];  // within the 63 characters a record keeps
    snprintf(text, sizeof text, "%lu events of this call not logged (%lu of type %d)", s.dropped,
             s.dropped_of[most], most);
    NetLogRecord summary = s.last_dropped;
    summary.set_type(kEvText);
    summary.set_text(text);
    log_trace(summary);
    write_record(host, summary);
  }
  if (host.files.netlog >= 0) {
    for (const NetLogRecord& r : s.tail) write_record(host, r);
  }
  std::string unposted;
  for (int k = 0; k < kNoticeKinds; ++k) {
    if (s.unposted[k] == 0) continue;
    unposted += "  " + std::to_string(s.unposted[k]) + " more: " + notice_kind_text(k) + "\n";
  }
  if (post_unposted && !unposted.empty()) {
    post_notice(host, "Notices of this call not posted:\n" + unposted + " - " + host.call_node_name);
  }
}

void netlog_event(Host& host, EventType type) { record_event(host, type.type, nullptr); }

void netlog_event(Host& host, EventType type, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string text = vformat(format, ap);
  va_end(ap);
  record_event(host, type.type, &text);
}

void debug_text(Host& host, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string text = vformat(format, ap);
  va_end(ap);
  record_event(host, kEvText, &text);
}

std::string format_log_record(const NetLogRecord& r, bool iso) {
  int type = r.type();
  if (type == 0 || type >= kEventTypes) return std::string();
  int y, mo, d, h, mi, s;
  split_day_number(r.date(), y, mo, d);
  split_time_code(r.time(), h, mi, s);
  char prefix[48];
  if (iso) {
    snprintf(prefix, sizeof prefix, "%04d-%02d-%02d %02d:%02d:%02d ", y + 1900, mo, d, h, mi, s);
  } else {
    snprintf(prefix, sizeof prefix, "%2d/%02d/%d %2d:%02d:%02d ", mo, d, y, h, mi, s);
  }
  return prefix + apply_display_format(type, terminal_text(r.text())) + "\n";
}

std::string log_record_text(const NetLogRecord& r) {
  int type = r.type();
  if (type == 0 || type >= kEventTypes) return std::string();
  return apply_display_format(type, terminal_text(r.text()));
}

namespace {
FILE* console_stream = nullptr;
}

void set_console_stream(FILE* stream) { console_stream = stream; }

void log_trace(const NetLogRecord& r, int priority) {
  std::string line = format_log_record(r);
  if (!line.empty()) console_write(console_stream ? console_stream : stdout, priority, line);
}

}  // namespace kvn
