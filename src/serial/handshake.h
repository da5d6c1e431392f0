// The link handshake: the answering half (answer_sync, and the speed search built on it) and the
// calling half (call_sync). Answering a ring and placing a call around it are the call set-up's
// (protocol/call_setup.h).
//
// Owns: nothing.
#pragma once

namespace kvn {

struct ComLine;
struct Host;

// True when the caller completed the handshake within `attempts` attempts (one for each speed of
// the search).
bool answer_sync(ComLine& line, int attempts);
// Tries the speeds from #modem-max-baud down, one handshake attempt each, for up to 120 s.
// The top speed is host's #modem-max-baud.
bool answer_speed_search(ComLine& line, const Host& host);
// True when the handshake succeeded; a failed one has hung up. The caller then sends the
// identification and tests the carrier.
bool call_sync(ComLine& line, Host& host);

}  // namespace kvn
