// The duplicate (vortex) table loader: any bytes as krvnvtx.sys, then the decisions and marks a
// room merge makes with it, against messages taken from the bytes themselves.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/bytes.h"
#include "fuzz_support.h"
#include "msgbase/msgfile.h"
#include "platform/platform.h"
#include "rooms/vortex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvn;
  fuzz::host_dir();
  replace_file(kVortexFile, data, size);
  vortex_reset();
  vtx_load();
  if (vtx_table.size() != size / VortexEntry::kSize) __builtin_trap();
  // A message like each entry's own mark, and one from the bytes' first 30, judged and noted.
  for (size_t i = 0; i < vtx_table.size() && i < 8; ++i) {
    const VortexEntry& e = vtx_table[i];
    clear_message(msgbuf);
    copy_cstr(msgbuf.orig_id, sizeof msgbuf.orig_id, e.orig_id().c_str());
    msgbuf.date = e.date();
    msgbuf.time = static_cast<uint16_t>(e.time() + (i & 1));
    msgbuf.srcId = e.my_vtx() + static_cast<uint32_t>(i & 2);
    if (!is_vortex(e.gen())) vtx_note(e.gen());
  }
  if (size >= 30) {
    clear_message(msgbuf);
    std::memcpy(msgbuf.orig_id, data, 19);
    msgbuf.date = get16(data + 20);
    msgbuf.time = get16(data + 22);
    msgbuf.srcId = get32(data + 24);
    if (!is_vortex(get16(data + 28))) vtx_note(get16(data + 28));
  }
  vtx_save(-1);
  return 0;
}
