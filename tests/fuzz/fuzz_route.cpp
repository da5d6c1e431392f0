// The route table loader: any bytes as mailrout.sys, then lookups of the destinations it names and
// of ids taken from the bytes themselves, against the fuzz host's node table.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/host.h"
#include "common/nodes.h"
#include "common/tables.h"
#include "fuzz_support.h"
#include "mail/route.h"
#include "networker/networker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvn;
  static bool loaded = false;
  fuzz::host_dir();
  if (!loaded) {
    reset_run_state();
    open_host_data(default_host(), false);
    loaded = true;
  }
  replace_file(kRouteFile, data, size);
  route_table_load(default_host());
  if (default_host().route_table.size() != size / RouteRecord::kSize) __builtin_trap();
  CurrentNode cur;
  for (const RouteRecord& r : default_host().route_table) {
    int hop = route_lookup(default_host(), cur, normalize_id(r.dest()));
    if (hop < -1 || hop >= static_cast<int>(default_host().nettab.size())) __builtin_trap();
  }
  std::string probe(reinterpret_cast<const char*>(data), size < 24 ? size : 24);
  route_lookup(default_host(), cur, normalize_id(probe));
  route_lookup(default_host(), cur, "15550300");
  return 0;
}
