// The callout pass over the node table and the incoming-call check.
#include "common/host.h"
#include "networker/networker.h"

#include "common/hostfiles.h"
#include "common/nodes.h"
#include "common/tables.h"
#include "common/timekeeping.h"
#include "platform/platform.h"
#include "protocol/call_setup.h"
#include "serial/modem.h"

namespace kvn {

uint16_t callout_next = 0;
CallOutcome (*place_call)(Call& call, int index) = call_node;

namespace {

bool mail_room_intact() { return default_host().roomtab.size() > 1 && default_host().roomtab[1].name() == "Mail"; }

}  // namespace

void networker_reset() {
  callout_next = 0;
  place_call = call_node;
}

int callout_pass(int mode, CallLines* lines, RingWatch* ring) {
  bool many = lines && lines->max > 1;
  if (ring) ring->seen = false;
  int collided = -1;
  int count = nodes_known(default_host());
  if (count <= 0) return collided;
  for (int k = 0; k < count && !stop_requested(); ++k) {
    callout_next = static_cast<uint16_t>(callout_next + 1);
    if (callout_next >= count) callout_next = 0;
    const NetNode& n = default_host().nettab[callout_next];
    if ((n.options() & 0xF0) || (n.flags() & kNodeNoCallout)) continue;
    if (!node_callable(callout_next, mode)) continue;
    if (many && lines_node_busy(*lines, callout_next)) continue;
    if (!mail_room_intact()) crash(0x9999);
    if (many) {
      // The line waits its 3 s itself, so the calls of a pass start side by side.
      while (!lines_call(*lines, callout_next, mode >= 4)) {
        if (stop_requested()) break;
        lines_serve(*lines);
        give_up_slice();
      }
      if (mode == 0 || stop_requested()) break;
      continue;
    }
    delay(30);
    // A stop that came during the wait cuts the wait short; it must not place the call.
    if (stop_requested()) return collided;
    Call call(line_failed);
    call.mail_only = mode >= 4;
    if (place_call(call, callout_next) == CallOutcome::collided) collided = callout_next;
    reporting_call_end();
    if (mode == 0) return collided;
  }
  if (many) {
    collided = lines->collided;
    lines->collided = -1;
  }
  return collided;
}

bool check_for_call(RingWatch& ring, Call& call) {
  if (modem_ring(ring)) {
    ring.seen = true;
    return false;
  }
  if (ring.seen) {
    ring.seen = false;  // answered once, whatever comes of it
    return answer_call(call);
  }
  return false;
}

}  // namespace kvn
