// Call set-up, both ways: answering a ring (the answer command, the carrier, the speed search with
// the handshake) and placing a call to a node (its record, the dial, the handshake and the
// identification, then the calling script and the call-log entries); and which nodes a call may go
// to.
//
// Owns: nothing; a call's own state is its Call (protocol/call.h).
#pragma once

#include "protocol/call.h"

#include <cstdint>
#include <string>

#include "common/records.h"

namespace kvn {

// On the virtual modem and a handed-over line, a caller has this long from the connection to its
// complete identification (a peer that follows the protocol needs a few seconds, one behind a modem
// emulator a few more), and is dropped sooner when it sends nothing (a caller's handshake attempts
// come a few seconds apart). A serial port keeps the handshake's own limits.
constexpr int kIdentifySeconds = 30;
constexpr int kSilentCallerSeconds = 10;
// Starts that bound for the call just connected (get_net_id ends it).
void limit_unidentified_caller(Call& call);

// True when a caller is connected and has completed the handshake; the answering side (answer.h)
// takes over. A failed speed search resets the modem; no carrier within 30 s does not. The caller's
// time to identify itself starts with the carrier (limit_unidentified_caller).
bool answer_call(Call& call);
// How a call placed went: carried through, not answered (no carrier, no dial tone), or met the
// other side busy or failed its handshake, as when both nodes call each other at once.
enum class CallOutcome { done, not_answered, collided };
// Places a call to node `index` and carries it through to the end (the caller set mail_only).
// Every call starts in 128-byte blocks (transfer mode 'X').
CallOutcome call_node(Call& call, int index);
// The same call on a line already connected to the node (a socket both ends of which a test
// holds): no dial, from "Calling" straight to the handshake.
CallOutcome call_connected_node(Call& call, int index);
// The dial command for a node: its own dial string and CR, or host's #dial-prefix, the number
// taken from its id and #dial-suffix; at most 255 characters.
std::string dial_command(const Host& host, const NodeRecord& node);

// Whether node `index` may be called: in use, not on hold, of the mode's kind (1 and 4 long
// distance, 2 and 5 local), not already called today when it wants one call a day (only for a
// mode of 0 or more: a negative mode skips that rule), and with something waiting for it.
bool node_callable(Host& host, int index, int mode);

}  // namespace kvn
