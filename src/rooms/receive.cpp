// Room messages arriving: the answering side's room commands, the work files, and the merge into
// the message base after the call.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/callstate.h"
#include "common/host.h"
#include "common/netconfig.h"
#include "common/netlog.h"
#include "common/tables.h"
#include "msgbase/msgfile.h"
#include "msgbase/netformat.h"
#include "msgbase/notice.h"
#include "msgbase/store.h"
#include "common/nodes.h"
#include "platform/platform.h"
#include "exchange/exchange.h"
#include "rooms/rooms.h"
#include "rooms/vortex.h"
#include "serial/driver.h"
#include "transfer/xmodem.h"

namespace kvn {


namespace {

constexpr size_t kRoomNameMax = 19;
constexpr int kLastOrdinaryEntry = kSharedRooms - 2;  // entry 31 is the last resort

std::string room_name(Host& host, int r) { return host.roomtab[static_cast<size_t>(r)].name(); }

int pending_entry(const RoomWork& work, int r) {
  for (int j = 0; j < kSharedRooms; ++j) {
    if (work.pending[j] == r) return j;
  }
  return -1;
}

// The first free entry among 0 to 30, else entry 31 whatever it holds.
int free_pending_entry(const RoomWork& work) {
  for (int j = 0; j <= kLastOrdinaryEntry; ++j) {
    if (work.pending[j] == 0) return j;
  }
  return kSharedRooms - 1;
}

// The first entry of the node's rooms naming room r, with r's current generation when `gen`.
int shared_entry(Host& host, const NodeRecord& node, int r, bool gen) {
  for (int e = 0; e < kSharedRooms; ++e) {
    if (node.room_number(e) != r) continue;
    if (!gen || (node.room_gen(e) != 0 && node.room_gen(e) == host.roomtab[r].gen())) {
      return e;
    }
  }
  return -1;
}

void refuse(Call& call, const char* text) { send_net_reply(call, 0, text); }

// How far lastmess may go after a merge: over the merged messages only where everything of the
// room before them had been dealt with for this node, so that nothing of this side's own is
// skipped that the node never got. The room list is walked from `base`: merged messages are passed
// over, the first other message ends the walk.
uint32_t merged_through(Host& host, uint32_t base, const std::vector<uint32_t>& merged) {
  uint32_t through = base;
  size_t next = 0;
  int n = room_msg_count(host);
  for (int i = 0; i < n; ++i) {
    uint32_t number = host.roombuf.msg(i).number;
    if (number <= base) continue;
    while (next < merged.size() && merged[next] < number) ++next;
    if (next == merged.size() || merged[next] != number) break;
    through = number;
  }
  return through;
}

// Stores the messages of an open work file in the current room; returns the numbers stored.
std::vector<uint32_t> store_received(Host& host, NetFile& file) {
  uint16_t g = host.roombuf.gen();
  std::vector<uint32_t> merged;
  int vortex = 0;
  uint64_t read = 0;
  while (read_net_msg(host, file, host.msgbuf)) {
    ++read;
    if (is_vortex(host, g)) {
      ++vortex;
      continue;
    }
    if (!msg_store(host, host.msgs, host.msgbuf)) continue;  // an unusable base, logged by the store
    msg_link(host, host.msgs, host.msgbuf, nullptr, -1);
    merged.push_back(host.msgs.hdr.newest_msg());
    vtx_note(host, g);
  }
  post_pending_notices(host);
  report_moved(host, Moved::room_messages, false, read);
  std::string name = host.roombuf.name();
  if (vortex > 0) netlog_event(host, as_notice(kEvText), "%d vortex msgs in %s", vortex, name.c_str());
  KVN_DEBUG_EVENT(host, kDebugMessageCount, "%d msgs, %d vortex, high=%ld", static_cast<int>(merged.size()),
                  vortex, static_cast<long>(host.roombuf.high()));
  return merged;
}

void raise_lastmess(Host& host, CurrentNode& node, const RoomWork& work, int j, int r,
                    const std::vector<uint32_t>& merged) {
  int e = shared_entry(host, node.rec, r, false);
  if (e < 0) {
    netlog_event(host, as_notice(kEvText), "room %s not found in %d!", host.roombuf.name().c_str(), node.index);
    return;
  }
  uint32_t lastmess = node.rec.room_lastmess(e);
  uint32_t high = host.roombuf.high();
  if (lastmess > high) {
    netlog_event(host, kEvText, "roombuf=%ld lastmess=%ld!", static_cast<long>(high),
                 static_cast<long>(lastmess));
  } else {
    uint32_t base = lastmess > work.sent_upto[j] ? lastmess : work.sent_upto[j];
    uint32_t through = merged_through(host, base, merged);
    KVN_DEBUG_EVENT(host, kDebugMessageCount, "last was %ld, will be %ld", static_cast<long>(lastmess),
                    static_cast<long>(through));
    node.rec.set_room_lastmess(e, through);
  }
  save_node(host, node, node.index);
}

// Pending entry j, room r: its work file stored in the room, deleted, and the node's mark raised.
void merge_work_file(Host& host, CurrentNode& node, const RoomWork& work, int j, int r) {
  std::string path = room_work_file(host, r);
  NetFile file;
  if (!open_net_file(file, path)) {
    netlog_event(host, as_notice(kEvOpenFailed), "%s", path.c_str());
    return;
  }
  read_room(host, r);
  std::vector<uint32_t> merged = store_received(host, file);
  close_net_file(file);
  remove_file(path);
  raise_lastmess(host, node, work, j, r, merged);
}

}  // namespace


std::string room_work_file(Host& host, int r) {
  char name[16];
  std::snprintf(name, sizeof name, "msg.%03d", r);
  return work_path(host, name);
}

void rcv_net_room(Call& call, Host& host, RoomWork& work, bool swap) {
  std::string name = cmd_arg(call, 0);
  if (name.size() > kRoomNameMax) {
    refuse(call, "Invalid room name");
    netlog_event(host, kEvText, "Got invalid room name (%s)", name.c_str());
    return;
  }
  if (name.empty()) {
    refuse(call, "Invalid room name");
    netlog_event(host, kEvText, "%s", "Got null room name");
    return;
  }
  int r = find_room(host, name.c_str(), true);
  if (r == -1) {
    refuse(call, "Unknown room");
    netlog_event(host, as_notice(kEvRequestUnknownRoom), "%s", name.c_str());
    return;
  }
  int e = shared_entry(host, call.node.rec, r, true);
  if (e < 0) {
    refuse(call, "Not shared with you");
    netlog_event(host, as_notice(kEvRequestNotShared), "%s", name.c_str());
    return;
  }
  int p = rcv_room_file(call, host, work, r, true);
  if (swap && com_carrier(call.line())) {
    uint32_t sent = send_room_msgs(call, host, r, e);
    if (p >= 0 && sent > work.sent_upto[p]) work.sent_upto[p] = sent;
  }
}

int rcv_room_file(Call& call, Host& host, RoomWork& work, int r, bool reply) {
  netlog_event(host, kEvRoomRcvStart, "%s", room_name(host, r).c_str());
  std::string path = room_work_file(host, r);
  int p = pending_entry(work, r);
  // A room offered twice in one call adds to the messages still waiting instead of losing them.
  ReceiveReply answer;
  if (reply) answer = [&call](bool opened) { receive_reply(call, opened); };
  LineResult got = p >= 0 ? rcv_block_append(call.xfer, path, answer) : rcv_block_file(call.xfer, path, answer);
  if (!got) {
    netlog_event(host, kEvRcvMsgFailed);
    report_failure(call.xfer, LineStage::service, got);
    if (p < 0) remove_file(path);
    return -1;
  }
  if (p < 0) {
    p = free_pending_entry(work);
    work.pending[p] = static_cast<uint16_t>(r);
    work.sent_upto[p] = 0;
  }
  netlog_event(host, kEvRoomRcvDone);
  return p;
}

void merge_room(Host& host, CurrentNode& node, RoomWork& work, int j) {
  int r = work.pending[j];
  netlog_event(host, kEvStartSave, "%s", room_name(host, r).c_str());
  if (r <= AIDE) {
    netlog_event(host, as_notice(kEvText), "%s", "Barf! room_num <= AIDE!");
  } else {
    merge_work_file(host, node, work, j, r);
  }
  work.pending[j] = 0;
  work.sent_upto[j] = 0;
  netlog_event(host, kEvEndSave, "%s", room_name(host, r).c_str());
}

void merge_received_rooms(Host& host, CurrentNode& node, RoomWork& work) {
  for (int j = 0; j < kSharedRooms; ++j) {
    if (work.pending[j] != 0) merge_room(host, node, work, j);
  }
}

void merge_left_rooms(Host& host) {
  for (int r = AIDE + 1; r < static_cast<int>(host.roomtab.size()); ++r) {
    std::string path = room_work_file(host, r);
    if (!file_exists(path)) continue;
    NetFile file;
    if (!(host.roomtab[static_cast<size_t>(r)].flags() & kRoomInUse) || !open_net_file(file, path)) {
      netlog_event(host, as_notice(kEvText), "%s left by the last run is not merged", path.c_str());
      continue;
    }
    netlog_event(host, kEvStartSave, "%s", room_name(host, r).c_str());
    read_room(host, r);
    store_received(host, file);
    close_net_file(file);
    remove_file(path);
    netlog_event(host, kEvEndSave, "%s", room_name(host, r).c_str());
  }
  read_room(host, 0);
}

}  // namespace kvn
