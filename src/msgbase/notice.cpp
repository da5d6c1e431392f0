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

std::deque<std::string> pending;

bool files_open() { return default_host().msgs.fd >= 0 && default_host().files.room >= 0; }

// Before the start-up has read a room, roombuf is all zeros and must not be saved over room 0.
bool room_loaded() {
  return std::any_of(default_host().roombuf.b.begin(), default_host().roombuf.b.end(), [](uint8_t c) { return c != 0; });
}

void fill_notice(const std::string& text) {
  MessageRecord& m = default_host().msgbuf;
  clear_message(m);
  copy_cstr(m.text, sizeof m.text, text.c_str());
  copy_cstr(m.author, sizeof m.author, kNoticeAuthor);
  m.date = today();
  DateTime t = now();
  m.time = time_code(t.hour, t.minute, t.second);
  copy_cstr(m.room, sizeof m.room, default_host().roombuf.name().c_str());
}

}  // namespace

void aide_notice(const std::string& text) {
  if (store_in_progress() || !files_open()) {
    defer_notice(text);
    return;
  }
  RoomVisit aide_room(default_host(), AIDE, room_loaded());
  if (default_host().roombuf.name() != "Aide") room_buf_misnamed("aide", 0x336);
  fill_notice(text);
  if (msg_store()) msg_link(nullptr, -1);
}

void defer_notice(const std::string& text) {
  if (pending.size() >= kMaxPending) return;
  pending.push_back(text);
}

// Through the net log's notice sink, whose guard drops the notices that storing these would breed.
void post_pending_notices() {
  if (store_in_progress() || !files_open()) return;
  while (!pending.empty()) {
    std::string text = pending.front();
    pending.pop_front();
    post_notice(text);
  }
}

size_t pending_notices() { return pending.size(); }

void notice_reset() { pending.clear(); }

}  // namespace kvn
