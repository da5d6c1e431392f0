// Aide-room notices, and the queue of those that must wait for the message record.
#include "common/host.h"
#include "msgbase/notice.h"

#include <algorithm>
#include <deque>

#include "common/bytes.h"
#include "common/hostfiles.h"
#include "common/netlog.h"
#include "common/tables.h"
#include "common/timekeeping.h"
#include "msgbase/msgfile.h"
#include "msgbase/store.h"

namespace kvn {

namespace {

// More notices than this within one store can only be a loop or a flood; their events are in the
// net log all the same.
constexpr size_t kMaxPending = 16;

bool files_open(const Host& host) { return host.msgs.fd >= 0 && host.files.room >= 0; }

// Before the start-up has read a room, roombuf is all zeros and must not be saved over room 0.
bool room_loaded(const Host& host) {
  return std::any_of(host.roombuf.b.begin(), host.roombuf.b.end(), [](uint8_t c) { return c != 0; });
}

void fill_notice(Host& host, const std::string& text) {
  MessageRecord& m = host.msgbuf;
  clear_message(m);
  copy_cstr(m.text, sizeof m.text, text.c_str());
  copy_cstr(m.author, sizeof m.author, kNoticeAuthor);
  m.date = today();
  DateTime t = now();
  m.time = time_code(t.hour, t.minute, t.second);
  copy_cstr(m.room, sizeof m.room, host.roombuf.name().c_str());
}

}  // namespace

void aide_notice(Host& host, const std::string& text) {
  if (store_in_progress(host) || !files_open(host)) {
    defer_notice(host, text);
    return;
  }
  RoomVisit aide_room(host, AIDE, room_loaded(host));
  if (host.roombuf.name() != "Aide") room_buf_misnamed(host, "aide", 0x336);
  fill_notice(host, text);
  if (msg_store(host, host.msgs, host.msgbuf)) msg_link(host, host.msgs, host.msgbuf, nullptr, -1);
}

void defer_notice(Host& host, const std::string& text) {
  if (host.pending_notices.size() >= kMaxPending) return;
  host.pending_notices.push_back(text);
}

// Through the net log's notice sink, whose guard drops the notices that storing these would breed.
void post_pending_notices(Host& host) {
  if (store_in_progress(host) || !files_open(host)) return;
  while (!host.pending_notices.empty()) {
    std::string text = host.pending_notices.front();
    host.pending_notices.pop_front();
    post_notice(host, text);
  }
}

size_t pending_notices(const Host& host) { return host.pending_notices.size(); }

void notice_reset(Host& host) { host.pending_notices.clear(); }

}  // namespace kvn
