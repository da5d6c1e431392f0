// The callout pass over the node table, the node-eligibility rules, and the incoming-call check.
#include "networker/networker.h"

#include "common/hostfiles.h"
#include "common/tables.h"
#include "common/timekeeping.h"
#include "platform/platform.h"
#include "serial/handshake.h"
#include "serial/modem.h"

namespace kvn {

uint8_t mail_only = 0;
uint16_t callout_next = 0;
void (*place_call)(int index) = call_node;

namespace {

constexpr uint16_t kSomethingWaiting =
    kNodeMailWaiting | kNodeFileRequests | kNodeFilesToSend | kNodeRouteMail | kNodePoll;

// The node count the table really holds summaries for.
int nodes_known() {
  int count = static_cast<int16_t>(netcfg.node_count());
  int held = static_cast<int>(nettab.size());
  return count < held ? count : held;
}

bool shared_room_has_news(const NetNode& n) {
  for (int i = 0; i < kSharedRooms; ++i) {
    uint16_t gen = n.room_gen(i);
    if (gen == 0) continue;
    uint16_t room = n.room_number(i);
    if (room >= roomtab.size()) continue;  // a damaged entry names no room
    if (roomtab[room].gen() == gen && roomtab[room].high() > n.room_lastmess(i)) return true;
  }
  return false;
}

bool mail_room_intact() { return roomtab.size() > 1 && roomtab[1].name() == "Mail"; }

}  // namespace

void networker_reset() {
  mail_only = 0;
  callout_next = 0;
  place_call = call_node;
}

bool node_callable(int index, int mode) {
  if (index < 0 || index >= nodes_known()) return false;
  const NetNode n = nettab[index];
  uint16_t flags = n.flags();
  if (!(flags & kNodeInUse) || (flags & kNodeHold)) return false;
  bool daily_rule = mode >= 0;
  if (mode < 0) mode = -mode;
  bool local = flags & kNodeLocal;
  if ((mode == 2 || mode == 5) && !local) return false;
  if ((mode == 1 || mode == 4) && local) return false;
  if (daily_rule && (flags & kNodeOnceADay) && n.last_call_day() == today()) return false;
  if (flags & kSomethingWaiting) return true;
  return shared_room_has_news(n);
}

void callout_pass(int mode) {
  ring_seen = false;
  int count = nodes_known();
  if (count <= 0) return;
  for (int k = 0; k < count && !stop_requested(); ++k) {
    callout_next = static_cast<uint16_t>(callout_next + 1);
    if (callout_next >= count) callout_next = 0;
    const NetNode& n = nettab[callout_next];
    if ((n.options() & 0xF0) || (n.flags() & kNodeNoCallout)) continue;
    if (!node_callable(callout_next, mode)) continue;
    if (!mail_room_intact()) crash(0x9999);
    delay(30);
    // A stop that came during the wait cuts the wait short; it must not place the call.
    if (stop_requested()) return;
    mail_only = mode >= 4 ? 1 : 0;
    place_call(callout_next);
    if (mode == 0) return;
  }
}

bool check_for_call() {
  if (modem_ring()) {
    ring_seen = true;
    return false;
  }
  if (ring_seen) return answer_call();
  return false;
}

}  // namespace kvn
