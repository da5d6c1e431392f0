// The table file loader: any bytes as krvntabl.sys. A table that loads must give tables of the
// sizes its header promised, and write back the same bytes it was read from.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/host.h"
#include "common/tables.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvn;
  std::vector<uint8_t> bytes(data, data + size);
  tables_reset(default_host());
  if (decode_table_file(default_host(), bytes) != nullptr) return 0;
  if (default_host().logtab.size() != default_host().cfg.maxlogtab() || default_host().roomtab.size() != default_host().cfg.maxrooms() ||
      default_host().nettab.size() != default_host().netcfg.node_count()) {
    __builtin_trap();
  }
  std::vector<uint8_t> again = encode_table_file(default_host());
  if (again.size() > bytes.size() || !std::equal(again.begin(), again.end(), bytes.begin())) {
    __builtin_trap();
  }
  return 0;
}
