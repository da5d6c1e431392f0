// Modem control: command texts and result words from netconfg.inp.
//
// Owns: ring_seen, the ring-text match position.
#pragma once

#include <cstdint>

namespace kvn {

extern bool ring_seen;

void modem_reset_state();
// delay(tenths) where a physical modem may be on the line; nothing on the virtual modem or stdio.
void modem_pause(uint32_t tenths);
void modem_send(const char* text);
void modem_reset();
// The index of the #result entry that answered, or kDialTimedOut when none did within 90 s, which
// the caller reports as no carrier whether or not the configuration has a no-carrier entry.
constexpr int kDialTimedOut = -1;
int modem_dial();
bool modem_ring();
void modem_hangup();

}  // namespace kvn
