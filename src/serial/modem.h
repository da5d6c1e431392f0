// Modem control: command texts and result words from netconfg.inp.
//
// Owns: ring_seen, the ring-text match position.
#pragma once

namespace kvn {

extern bool ring_seen;

void modem_reset_state();
void modem_send(const char* text);
void modem_reset();
int modem_dial();  // index of the #result entry that answered
bool modem_ring();
void modem_hangup();

}  // namespace kvn
