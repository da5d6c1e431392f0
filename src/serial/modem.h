// Modem control: command texts and result words from netconfg.inp.
//
#pragma once

#include <cstdint>
#include <string>

namespace kvn {

// What the line has heard of a ring so far: held by whoever watches the line for callers.
struct RingWatch {
  bool seen = false;  // a ring came and is not answered yet
  size_t match = 0;   // how much of the #ring text has come
};

// delay(tenths) where a physical modem may be on the line; nothing on the virtual modem or stdio.
void modem_pause(uint32_t tenths);
void modem_send(const char* text);
// Resets and initialises the modem at #modem-max-baud (the block size of the next call is the call
// set-up's to reset).
struct Host;
// The modem's settings and the net log of the traces are host's.
void modem_reset(Host& host);
// Resets the modem, sets the port to the node's speed (speed / 10 or a speed-table index; held to
// #modem-max-baud, which #lock-dte keeps) and sends `command` as it stands. The index of the
// #result entry that answered, or kDialTimedOut when none did within 90 s, which the caller reports
// as no carrier whether or not the configuration has a no-carrier entry.
constexpr int kDialTimedOut = -1;
// Whether a modem on the line answers "AT" with a line of its own within `tenths`: the start-up's
// quick look, so that a port with no modem on it is told at once, not after the first dial.
bool modem_answers(uint32_t tenths);
int modem_dial(Host& host, int16_t node_speed, const std::string& command);
bool modem_ring(RingWatch& ring);
void modem_hangup(Host& host);

}  // namespace kvn
