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

// How the protocol meets a failure on the line: a failed send start logs "wc startup failed: %s"
// with its reason and a failed send end "wc end error", a failed command or reply receive logs
// "get_cmd failed"; every failed transfer and a service's failed receive hang the line up, so that
// each later step of the call finds no carrier.
void line_failed(LineStage stage, const LineResult& why);

struct Call {
  Call() { xfer.on_failure = line_failed; }
  Transfer& xfer = line_transfer();
  // Set when the call is established, either way; the calling script stores it as the node's
  // last-call day.
  uint16_t today_day = 0;
  // An outgoing call of a mail-only run mode: no shared rooms and no files are exchanged.
  bool mail_only = false;
  // Run once the line is linked and the identification sent, before the exchange (several lines
  // take the host's files in turn there); false ends the call.
  bool (*before_exchange)(Call&) = nullptr;
  // Received in this call (both phases of a reversed one) and merged when it is over.
  RoomWork rooms;
};

}  // namespace kvn
