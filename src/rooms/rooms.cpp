// Shared rooms are not exchanged yet: nothing is offered, a room offered to us is refused (the
// sender keeps its messages for a later call), and nothing is ever pending.
#include "rooms/rooms.h"

#include <cstring>
#include <string>

#include "common/netlog.h"
#include "exchange/exchange.h"

namespace kvn {

uint16_t room_pending[kSharedRooms];

void rooms_reset() { std::memset(room_pending, 0, sizeof room_pending); }

void send_net_rooms() {}

void rcv_net_room(bool) {
  std::string room = cmd_arg(0);
  send_net_reply(0, "Sorry, dunno how to!");
  netlog_event(kEvText, "Room %.30s refused: not handled here", room.c_str());
}

void merge_room(int i) {
  if (i >= 0 && i < kSharedRooms) room_pending[i] = 0;
}

void merge_received_rooms() {
  for (int i = 0; i < kSharedRooms; ++i) {
    if (room_pending[i] != 0) merge_room(i);
  }
}

}  // namespace kvn
