// Modem control: command texts and result words from netconfg.inp. Each function works the modem
// on `line` (serial/driver.h) with the settings of `host`, whose net log has the traces.
#pragma once

#include <cstdint>
#include <string>

namespace kvn {

struct ComLine;
struct Host;

// What the line has heard of a ring so far: held by whoever watches the line for callers.
struct RingWatch {
  bool seen = false;  // a ring came and is not answered yet
  size_t match = 0;   // how much of the #ring text has come
};

// delay(tenths) where a physical modem may be on the line; nothing on the virtual modem or stdio.
void modem_pause(ComLine& line, uint32_t tenths);
void modem_send(ComLine& line, const Host& host, const char* text);
// Resets and initialises the modem at #modem-max-baud (the block size of the next call is the call
// set-up's to reset).
void modem_reset(ComLine& line, Host& host);
// Resets the modem, sets the port to the node's speed (speed / 10 or a speed-table index; held to
// #modem-max-baud, which #lock-dte keeps) and sends `command` as it stands. The index of the
// #result entry that answered, or kDialTimedOut when none did within 90 s, which the caller reports
// as no carrier whether or not the configuration has a no-carrier entry.
constexpr int kDialTimedOut = -1;
// Whether a modem on the line answers "AT" with a line of its own within `tenths`: the start-up's
// quick look, so that a port with no modem on it is told at once, not after the first dial.
bool modem_answers(ComLine& line, Host& host, uint32_t tenths);
int modem_dial(ComLine& line, Host& host, int16_t node_speed, const std::string& command);
bool modem_ring(ComLine& line, const Host& host, RingWatch& ring);
void modem_hangup(ComLine& line, Host& host);

}  // namespace kvn
