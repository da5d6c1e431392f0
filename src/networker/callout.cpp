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

namespace {

bool mail_room_intact() { return default_host().roomtab.size() > 1 && default_host().roomtab[1].name() == "Mail"; }

}  // namespace

int callout_pass(Callouts& passes, int mode, CallLines* lines, RingWatch* ring) {
  bool many = lines && lines->max > 1;
  if (ring) ring->seen = false;
  int collided = -1;
  int count = nodes_known(default_host());
  if (count <= 0) return collided;
  for (int k = 0; k < count && !stop_requested(); ++k) {
    passes.next = static_cast<uint16_t>(passes.next + 1);
    if (passes.next >= count) passes.next = 0;
    const NetNode& n = default_host().nettab[passes.next];
    if ((n.options() & 0xF0) || (n.flags() & kNodeNoCallout)) continue;
    if (!node_callable(default_host(), passes.next, mode)) continue;
    if (many && lines_node_busy(*lines, passes.next)) continue;
    if (!mail_room_intact()) crash(0x9999);
    if (many) {
      // The line waits its 3 s itself, so the calls of a pass start side by side.
      while (!lines_call(*lines, passes.next, mode >= 4)) {
        // A caller on a line turned out to be the node: its call carries the work.
        if (stop_requested() || lines_node_busy(*lines, passes.next)) break;
        lines_serve(*lines);
        give_up_slice();
      }
      if (mode == 0 || stop_requested()) break;
      continue;
    }
    delay(30);
    // A stop that came during the wait cuts the wait short; it must not place the call.
    if (stop_requested()) return collided;
    Call call(default_host(), line_failed);
    call.mail_only = mode >= 4;
    if (passes.place(call, passes.next) == CallOutcome::collided) collided = passes.next;
    reporting_call_end(call.host);
    if (mode == 0) return collided;
  }
  if (many) {
    collided = lines->collided;
    lines->collided = -1;
  }
  return collided;
}

bool check_for_call(RingWatch& ring, Call& call) {
  if (modem_ring(call.line(), call.host, ring)) {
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
