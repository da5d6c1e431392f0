// One network call as the protocol carries it, on either side.
//
// Owns: what lives for one call here: the line's block state it uses, the day the call was
// established, whether it is a mail-only call, the rooms received in the call. Every function of
// a call takes its Call. The node and its record (common/nodes.h) and the command buffer
// (exchange/command.h) are still their own folders' single instances.
#pragma once

#include <cstdint>

#include "rooms/rooms.h"
#include "transfer/xmodem.h"

namespace kvn {

struct Call {
  Transfer& xfer = line_transfer();
  // Set when the call is established, either way; the calling script stores it as the node's
  // last-call day.
  uint16_t today_day = 0;
  // An outgoing call of a mail-only run mode: no shared rooms and no files are exchanged.
  bool mail_only = false;
  // Received in this call (both phases of a reversed one) and merged when it is over.
  RoomWork rooms;
};

}  // namespace kvn
