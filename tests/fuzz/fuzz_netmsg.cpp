// The network message reader: a received mail or room file of any bytes, read message by message
// as the receiving side does.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/host.h"
#include "fuzz_support.h"
#include "msgbase/msgfile.h"
#include "msgbase/netformat.h"
#include "msgbase/notice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvn;
  fuzz::quiet_console();
  notice_reset(default_host());
  NetFile f;
  net_file_from_bytes(f, std::vector<uint8_t>(data, data + size));
  for (size_t messages = 0; read_net_msg(default_host(), f, default_host().msgbuf) == 1; ++messages) {
    if (messages > size) __builtin_trap();  // every message takes at least one byte
    // Every field of the record stays a terminated string inside its field.
    if (strnlen(default_host().msgbuf.text, sizeof default_host().msgbuf.text) == sizeof default_host().msgbuf.text ||
        strnlen(default_host().msgbuf.author, sizeof default_host().msgbuf.author) == sizeof default_host().msgbuf.author ||
        strnlen(default_host().msgbuf.path, sizeof default_host().msgbuf.path) == sizeof default_host().msgbuf.path) {
      __builtin_trap();
    }
  }
  close_net_file(f);
  return 0;
}
