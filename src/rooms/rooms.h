// Shared rooms: the new messages of each room shared with a node, both ways.
//
// Owns: room_pending (the rooms received in this call that wait to be merged).
#pragma once

#include <cstdint>

#include "common/records.h"

namespace kvn {

extern uint16_t room_pending[kSharedRooms];

void rooms_reset();

// Calling side: offers every room shared with the current node.
void send_net_rooms();
// Answering side of NET_ROOM (swap false) and NET_ROOM_SWAP (swap true); the room name is the
// command's argument. Answers the command itself.
void rcv_net_room(bool swap);
// Stores the messages of pending entry i and frees the entry.
void merge_room(int i);
// merge_room for every pending entry, in entry order 0 to 31.
void merge_received_rooms();

}  // namespace kvn
