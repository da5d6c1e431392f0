// The net log, netlog.sys in the net directory: a circular file of fixed-size event records.
//
//   offset 0            index (16) of the slot the next record goes to
//   offset 2 + 69 * i   slot i (NetLogRecord: type, day number, time code, 64-byte text),
//                       i = 0 .. maxlogrec - 1
// Once the ring has wrapped, the slot at the index holds the oldest record. The event types and
// their display texts are in common/events.h.
//
// One call (netlog_call_begin .. netlog_call_end) is held to a share of the ring and of the Aide
// room, so that a caller who makes us log without end cannot push out what came before it:
//   - at most 1/kCallRingDivisor of the ring's slots: once the call has filled most of that, its
//     further events are echoed but not stored; at the end of the call one event counts them and
//     the last few of them follow it (why the call ended, what was merged);
//   - at most kNoticesPerKind notices of one kind (an event type, or one of the kinds below); the
//     rest are counted, and one notice at the end of the call lists them.
//
// Owns: the open log (the Host's files.netlog is the descriptor). The notice sink, the share of the
// call in progress and the name of its node are the Host's.
#pragma once

#include <cstddef>
#include <cstdio>
#include <deque>
#include <string>

#include "common/events.h"
#include "common/records.h"

namespace kvn {

struct Host;

// No sink, no notice being posted, no node name, no call's share.
void netlog_reset(Host& host);

// Where notices go: the networker's start-up installs the Aide-room notice (msgbase/notice.h); the
// log tools install none, and without a sink notices go nowhere.
using NoticeSink = void (*)(Host& host, const std::string& text);
void set_notice_sink(Host& host, NoticeSink sink);
// Hands `text` to the sink. While one notice is being posted, any other (one that its storing
// logged, say) is dropped: a notice never breeds more of them.
void post_notice(Host& host, const std::string& text);

// Kinds of notices that are not net log events.
constexpr int kNoticeTooLong = 64;       // "log text too long"
constexpr int kNoticeBadPassword = 65;   // a wrong network password
constexpr int kNoticeKinds = 66;
constexpr unsigned kNoticesPerKind = 5;
constexpr unsigned kCallRingDivisor = 2;

// As post_notice, counted against the call's notices of `kind` (an event type, or kNotice...).
void post_notice(Host& host, int kind, const std::string& text);

// What the call in progress has stored and posted, and what it was not allowed to. Its last few
// events beyond its share wait in `tail`: the end of a call (why it ended, what was merged) is
// what a sysop looks for. Held by the Host.
constexpr size_t kCallTail = 8;
struct CallShare {
  bool active = false;
  unsigned stored = 0;
  std::deque<NetLogRecord> tail;
  unsigned long dropped = 0;
  unsigned long dropped_of[kEventTypes] = {};
  NetLogRecord last_dropped;
  unsigned posted[kNoticeKinds] = {};
  unsigned long unposted[kNoticeKinds] = {};
};

// The share of one call starts; netlog_call_end stores the count of what the call was not allowed
// to store (kEvText) and its last events, and posts the count of what it was not allowed to post
// (not when the program is ending: the base may be what failed). Outside a call nothing is held
// back.
void netlog_call_begin(Host& host);
void netlog_call_end(Host& host, bool post_unposted = true);

// Records an event in host's net log; as_notice(event) also posts it to its Aide room. The format is
// always a literal of ours: text from outside goes in as an argument ("%s").
void netlog_event(Host& host, EventType type);
void netlog_event(Host& host, EventType type, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The console echo of a record: "%2d/%02d/%d %2d:%02d:%02d " and the display text, or nothing for
// type 0 or above 63. `iso` writes the date and time as "2026-12-24 14:05:09 " instead (the
// viewer's --iso; the echo and the stored records keep the form above). Control bytes of the
// record's text show escaped (common/terminal_text.h).
std::string format_log_record(const NetLogRecord& r, bool iso = false);
// An event's display text applied to its argument text ("Calling %s" and "Bravo": "Calling Bravo").
std::string event_display_text(int type, const std::string& text);
// The display text of a record alone (no date), control bytes escaped as above; empty as above.
std::string log_record_text(const NetLogRecord& r);
// `priority`: the syslog priority of the line when the console goes to the journal.
void log_trace(const NetLogRecord& r, int priority = 6);
// Where log_trace echoes: stdout by default; a program whose stdout is the line sends it elsewhere.
void set_console_stream(FILE* stream);

// Debug traces (kEvText) under a #debug flag of host's netconfg.inp:
//   KVN_DEBUG_EVENT(host, kDebugXymodem, "firstchar=%d", c);
// While the flag is off a trace costs a test of it, made where the trace stands: its arguments are
// neither worked out nor formatted, so a trace may stand in a per-byte path unguarded. Its format
// is checked against them as printf's is (debug_text's attribute). Used where the Host is whole
// (common/host.h, which includes this header).
#define KVN_DEBUG_EVENT(host, flag, ...)                                                       \
  do {                                                                                         \
    ::kvn::Host& kvn_debug_host = (host);                                                      \
    if (kvn_debug_host.netconfig.debug & (flag)) ::kvn::debug_text(kvn_debug_host, __VA_ARGS__); \
  } while (0)

// A debug trace's record, its flag already found set.
void debug_text(Host& host, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace kvn
