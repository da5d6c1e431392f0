// The route table: which neighbour carries mail on towards a destination.
#include <cstring>
#include <new>

#include "common/host.h"
#include "common/hostfiles.h"
#include "mail/route.h"
#include "common/nodes.h"
#include "common/tables.h"
#include "common/text.h"
#include "platform/platform.h"

namespace kvn {


void route_table_reset(Host& host) { host.route_table.clear(); }

void route_table_load(Host& host) {
  host.route_table.clear();
  std::vector<uint8_t> bytes;
  if (!read_whole_file(host_path(host, kRouteFile), bytes)) return;
  size_t count = bytes.size() / RouteRecord::kSize;
  try {
    host.route_table.resize(count);
  } catch (const std::bad_alloc&) {
    crash(0x600);
  }
  for (size_t i = 0; i < count; ++i) {
    std::memcpy(host.route_table[i].data(), &bytes[i * RouteRecord::kSize], RouteRecord::kSize);
  }
}

int route_lookup(Host& host, CurrentNode& cur, const std::string& reduced) {
  for (const RouteRecord& r : host.route_table) {
    // The host writes letters and digits only; an entry written by hand with punctuation still
    // names the same node.
    std::string dest = normalize_id(r.dest());
    if (!dest.empty() && equal_nocase(dest.c_str(), reduced.c_str())) {
      return find_node(host, cur, r.next_hop());
    }
  }
  return -1;
}

}  // namespace kvn
