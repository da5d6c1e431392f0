// The calling side's offer of shared rooms, and the sending half both sides use.
#include <strings.h>

#include <algorithm>
#include <string>

#include "common/callstate.h"
#include "common/host.h"
#include "common/netconfig.h"
#include "common/netlog.h"
#include "common/tables.h"
#include "msgbase/msgfile.h"
#include "msgbase/netformat.h"
#include "common/nodes.h"
#include "exchange/command.h"
#include "exchange/exchange.h"
#include "rooms/rooms.h"
#include "serial/driver.h"
#include "transfer/xmodem.h"

namespace kvn {

namespace {

constexpr int kMailRoom = 1;

bool is_pending(const RoomWork& work, int r) {
  return r != 0 &&
         std::find(std::begin(work.pending), std::end(work.pending), r) != std::end(work.pending);
}

bool room_known(Host& host, int r) { return r >= 0 && static_cast<size_t>(r) < host.roomtab.size(); }

std::string room_name(Host& host, int r) {
  return room_known(host, r) ? host.roomtab[static_cast<size_t>(r)].name() : std::string();
}

// NET_ROOM_SWAP, then NET_ROOM: 2 for a two-way exchange, 1 for one way, 0 when both are refused
// (logged, with an Aide-room notice).
int ask_for_room(Call& call, const std::string& name) {
  // The swap command carries the name without its NUL.
  if (send_net_cmd(call, true, compose_cmd(call, NET_ROOM_SWAP, name.c_str()) - 1)) return 2;
  if (send_net_cmd(call, true, compose_cmd(call, NET_ROOM, name.c_str()))) return 1;
  netlog_event(call.host, as_notice(kEvRoomReplyBad), "Room:%s Reason:%s", name.c_str(), reply_text(call));
  return 0;
}

// One shared-room entry; false when the carrier went and the loop must stop.
bool offer_room(Call& call, Host& host, RoomWork& work, int e) {
  const NodeRecord& node = call.node.rec;
  uint16_t gen = node.room_gen(e);
  if (gen == 0) return true;
  int r = node.room_number(e);
  std::string name = room_name(host, r);
  if (name.empty()) {
    netlog_event(host, kEvText, "%s", "Attempted to send a room with no name");
    return true;
  }
  const RoomTabEntry& room = host.roomtab[static_cast<size_t>(r)];
  uint32_t high = room.high();
  if (room.gen() != gen || r == kMailRoom) return true;
  if (node.room_lastmess(e) >= high) return true;
  // Its messages came from this node in this call and wait to be stored.
  if (is_pending(work, r)) return true;
  netlog_event(host, kEvSendRequest, "%s", name.c_str());
  int ways = ask_for_room(call, name);
  if (ways == 0) return true;
  uint32_t sent = send_room_msgs(call, host, r, e);
  if (!com_carrier(call.line())) return false;
  if (ways == 2) {
    int p = rcv_room_file(call, host, work, r, false);
    if (p >= 0) work.sent_upto[p] = std::max(work.sent_upto[p], sent);
  }
  if (!com_carrier(call.line())) return false;
  call.node.rec.set_room_lastmess(e, high);
  return true;
}

// A message of the list that may go to the node: still in the file, found where its locator says,
// with an origin that is not the node itself.
bool sendable(Host& host, const NodeRecord& node, MsgLoc at, uint32_t lastmess) {
  if (at.number <= lastmess || at.number < host.msgs.hdr.oldest_msg()) return false;
  msg_find(host.msgs, host.msgbuf, at.number, at.sector);
  if (host.msgbuf.msgNo != at.number) {
    netlog_event(host, kEvText, "Can't find msg %lu (%u)", static_cast<unsigned long>(at.number),
                 static_cast<unsigned>(at.sector));
    return false;
  }
  return host.msgbuf.orig_id[0] && strcasecmp(host.msgbuf.orig_id, node.id().c_str()) != 0;
}

}  // namespace

void send_net_rooms(Call& call, Host& host, RoomWork& work) {
  for (int e = 0; e < kSharedRooms && com_carrier(call.line()); ++e) {
    if (!offer_room(call, host, work, e)) break;
  }
  StoreTurn turn(call);
  save_node(host, call.node, call.node.index);
}

uint32_t put_room_msgs(Host& host, const NodeRecord& node, int r, int k, NetSink sink, int* count) {
  uint32_t lastmess = node.room_lastmess(k);
  uint32_t through = lastmess;
  int sent = 0;
  if (r == kMailRoom) {
    // Mail is private: it travels in mail lists only, whatever a shared-room entry says.
    netlog_event(host, kEvText, "%s", "The Mail room is never sent as a room");
  } else if (room_known(host, r)) {
    read_room(host, r);
    KVN_DEBUG_EVENT(host, kDebugMessageCount, "last=%ld, high=%ld", static_cast<long>(lastmess),
                    static_cast<long>(host.roomtab[static_cast<size_t>(r)].high()));
    int n = room_msg_count(host);
    for (int i = 0; i < n; ++i) {
      MsgLoc at = host.roombuf.msg(i);
      through = std::max(through, at.number);
      if (!sendable(host, node, at, lastmess)) continue;
      send_net_msg(host, host.msgbuf, sink);
      ++sent;
    }
  }
  if (count) *count = sent;
  return through;
}

uint32_t send_room_msgs(Call& call, Host& host, int r, int k) {
  netlog_event(host, kEvRoomSendStart);
  if (!send_start(call.xfer)) return 0;
  int count = 0;
  uint32_t through = put_room_msgs(host, call.node.rec, r, k, transfer_sink(call.xfer), &count);
  bool finished = send_finish(call.xfer) == 1;
  if (finished) report_moved(host, Moved::room_messages, true, static_cast<uint64_t>(count));
  KVN_DEBUG_EVENT(host, kDebugMessageCount, "%d msgs", count);
  netlog_event(host, kEvRoomSendDone);
  return finished ? through : 0;
}

}  // namespace kvn
