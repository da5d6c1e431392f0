// Placeholder line: no driver, no carrier. Replaced by the serial subsystem.
#include "serial/handshake.h"
#include "serial/modem.h"  // answer_call clears ring_seen

namespace kvn {

uint16_t today_day = 0;



bool answer_sync(int) { return false; }
bool answer_speed_search() { return false; }
bool answer_call() {
  ring_seen = false;
  return false;
}
bool call_sync() { return false; }
void call_node(int) {}

}  // namespace kvn
