// Shared rooms: the new messages of each room shared with a node, both ways, and their merge into
// the message base once the call is over.
//
// A room is shared with the node of a call (its record: Call::node) when one of its 32 SharedRoom entries has a
// non-zero gen equal to the roomtab gen of the room it names; lastmess of the entry is the newest
// message number of that room already exchanged with the node. Rooms are matched between nodes by
// name. Received messages wait in the work file net_dir + "msg.NNN" (NNN the room number, the
// network message form) until merge_room stores them after the call.
//
// Owns: the work files. The rooms received in a call are that call's RoomWork (exchange/call.h).
#pragma once

#include <cstdint>
#include <string>

#include "common/host.h"
#include "common/nodes.h"
#include "common/records.h"
#include "exchange/call.h"
#include "msgbase/netformat.h"

namespace kvn {


// net_dir + "msg.%03d" for room r.
std::string room_work_file(Host& host, int r);

// ---- sending (rooms/send.cpp) ---------------------------------------------------------------------
// Calling side: offers every room shared with the call's node that has newer messages, then saves
// the node record.
void send_net_rooms(Call& call, Host& host, RoomWork& work);
// Sends, as one transfer, every message of room r newer than lastmess of entry k of the call's
// node's rooms; leaves room r current. Returns the message number up to which the room was dealt with
// (every message of its list up to there was sent or may not go to this node), or 0 when the
// transfer did not end well and the node may have received nothing.
uint32_t send_room_msgs(Call& call, Host& host, int r, int k);
// The messages of send_room_msgs for `node`, put with send_net_msg into `sink` (send_room_msgs
// passes the block sender of its transfer; tests collect the bytes); room r is read first. Returns
// the number up to which the room's list was gone through.
uint32_t put_room_msgs(Host& host, const NodeRecord& node, int r, int k, NetSink sink, int* count = nullptr);

// ---- receiving and merging (rooms/receive.cpp) ----------------------------------------------------
// Answering side of NET_ROOM (swap false) and NET_ROOM_SWAP (swap true); the room name is the
// command's argument. Answers the command itself.
void rcv_net_room(Call& call, Host& host, RoomWork& work, bool swap);
// Receives room r's work file (with reply: answering the pending command first) and notes r in
// work's pending rooms. Returns the pending entry, or -1 when the receive failed (the line is hung up).
// A room already pending in this call gets the new messages added to its work file.
int rcv_room_file(Call& call, Host& host, RoomWork& work, int r, bool reply);
// Stores the messages of pending entry j, raises the mark of `node` (the node of the call they came
// in, its record saved) and frees the entry.
void merge_room(Host& host, CurrentNode& node, RoomWork& work, int j);
// merge_room for every pending entry, in entry order 0 to 31.
void merge_received_rooms(Host& host, CurrentNode& node, RoomWork& work);
// The work files a run left behind when it was killed or crashed before its merge: start-up
// merges each into its room, the duplicate table keeping out what that run had stored already.
// The node they came from is not known any more, so no node's mark moves: this side may offer
// those messages back to it, where they are its own and go no further.
void merge_left_rooms(Host& host);

}  // namespace kvn
