// Placeholder line: no driver, no carrier. Replaced by the serial subsystem.
#include "serial/handshake.h"
#include "serial/modem.h"

namespace kvn {

bool ring_seen = false;
uint16_t today_day = 0;


void modem_reset_state() { ring_seen = false; }
void modem_send(const char*) {}
void modem_reset() {}
int modem_dial() { return 0; }
bool modem_ring() { return false; }
void modem_hangup() {}

bool answer_sync(int) { return false; }
bool answer_speed_search() { return false; }
bool answer_call() {
  ring_seen = false;
  return false;
}
bool call_sync() { return false; }
void call_node(int) {}

}  // namespace kvn
