// The duplicate (vortex) table loader: any bytes as krvnvtx.sys, then the decisions and marks a
// room merge makes with it, against messages taken from the bytes themselves.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/host.h"
#include "common/bytes.h"
#include "fuzz_support.h"
#include "msgbase/msgfile.h"
#include "platform/platform.h"
#include "rooms/vortex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvn;
  fuzz::host_dir();
  replace_file(kVortexFile, data, size);
  vortex_reset(default_host());
  vtx_load(default_host());
  if (default_host().vortex.entries.size() != size / VortexEntry::kSize) __builtin_trap();
  // A message like each entry's own mark, and one from the bytes' first 30, judged and noted.
  for (size_t i = 0; i < default_host().vortex.entries.size() && i < 8; ++i) {
    const VortexEntry& e = default_host().vortex.entries[i];
    clear_message(default_host().msgbuf);
    copy_cstr(default_host().msgbuf.orig_id, sizeof default_host().msgbuf.orig_id, e.orig_id().c_str());
    default_host().msgbuf.date = e.date();
    default_host().msgbuf.time = static_cast<uint16_t>(e.time() + (i & 1));
    default_host().msgbuf.srcId = e.my_vtx() + static_cast<uint32_t>(i & 2);
    if (!is_vortex(default_host(), e.gen())) vtx_note(default_host(), e.gen());
  }
  if (size >= 30) {
    clear_message(default_host().msgbuf);
    std::memcpy(default_host().msgbuf.orig_id, data, 19);
    default_host().msgbuf.date = get16(data + 20);
    default_host().msgbuf.time = get16(data + 22);
    default_host().msgbuf.srcId = get32(data + 24);
    if (!is_vortex(default_host(), get16(data + 28))) vtx_note(default_host(), get16(data + 28));
  }
  vtx_save(default_host(), -1);
  return 0;
}
