// Routed mail that the next hop refuses because the destination is unknown there. The refusal is
// told, not retried in silence: the sysop gets one Aide notice a day for each destination, and
// once the hop has refused it for netconfig.route_bounce_days days, its letters go back to their
// authors as rejection notices ("... was rejected because the destination is unknown to HOP.")
// and leave the routed list and the transit file. A local author finds the notice in the mailbox;
// an author on another node gets it as routed mail to that node.
//
// refused.kvn in the net directory, the networker's own (never read by the host): 8-byte records,
// no header: 0 the hop's nettab index (2), 2 the destination's index (2), 4 the day number of the
// first refusal (2), 6 the day of the last notice (2).
//
// Owns: nothing beyond one call (the record is read and written as it is used).
#pragma once

#include <string>

#include "common/host.h"
#include "common/nodes.h"
#include "common/records.h"

namespace kvn {

constexpr const char* kRefusedFile = "refused.kvn";

struct RefusedRoute : ByteImage<8> {
  uint16_t hop() const { return u16(0); }
  void set_hop(uint16_t v) { set_u16(0, v); }
  uint16_t dest() const { return u16(2); }
  void set_dest(uint16_t v) { set_u16(2, v); }
  uint16_t first_day() const { return u16(4); }
  void set_first_day(uint16_t v) { set_u16(4, v); }
  uint16_t notice_day() const { return u16(6); }
  void set_notice_day(uint16_t v) { set_u16(6, v); }
};
static_assert(sizeof(RefusedRoute) == 8);

// Whether the text of a refusal of NET_ROUTE_MAIL says the destination is unknown to the hop
// ("%s (%s) unknown").
bool refused_as_unknown(const char* reply);
// The hop `hop` (the node called, current in `cur`) refused `dest` as unknown: the day's notice,
// and the bounce once the time has come. True when the letters went back (list and transit file
// gone). The nodes looked up on the way are made current in `cur`; `hop` is current at the end.
bool hop_refused(Host& host, CurrentNode& cur, int hop, int dest);
// The hop took mail for `dest`: whatever was recorded of refusals goes.
void hop_accepted(Host& host, int hop, int dest);

// The hop's side: true the first time today that a caller offers routed mail for the unknown
// destination `reduced` (its Aide notice is then due), false after. Kept in unknown.kvn in the
// net directory: records of the reduced id (20, NUL-terminated) and the day number (2); a day's
// records go with the first refusal of another day.
constexpr const char* kUnknownFile = "unknown.kvn";
bool first_unknown_today(Host& host, const std::string& reduced);

}  // namespace kvn
