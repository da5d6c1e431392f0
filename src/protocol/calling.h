// The calling side of a network call: the script that offers, in a fixed order, everything pending
// for the node at the other end, then ends the call or hands the turn back.
#pragma once

#include "protocol/call.h"

namespace kvn {

// reversed: false when this side placed the call (call_node runs it right after the handshake and
// the identification); true when this side runs it after accepting the other side's reversal.
void do_send_cmds(Call& call, bool reversed = false);

}  // namespace kvn
