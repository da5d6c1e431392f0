// The answering side of a network call: identification, then the dispatcher that carries out the
// other side's commands one by one. The dispatcher also runs on the side that placed the call while
// the other side, after a role reversal, runs its own calling script.
#pragma once

#include "protocol/call.h"

namespace kvn {

// Runs the answering side on an established connection: identification, the dispatcher, the
// call-log entries.
void answer_net_call(Call& call);

// Receives and checks the caller's identification; makes the caller the current node (or -1 for an
// unknown system). False, with the line hung up, when the id or the name is empty.
bool get_net_id(Call& call);

// The dispatcher; returns when the other side has sent NET_END or the line is gone.
void do_rcv_cmds(Call& call, bool reversed);

// Crashes (base + 5, base + 6) when the Mail or Aide room in host's roombuf is not the room it
// claims to be.
void check_room_buf(Host& host, int base);

}  // namespace kvn
