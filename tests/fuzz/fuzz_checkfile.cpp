// The check-file reader: any bytes as the delivery check a called node sends back, turned into
// rejection notices in the mailboxes of the fuzz host's users.
#include <cstddef>
#include <cstdint>

#include "common/host.h"
#include "common/hostfiles.h"
#include "common/nodes.h"
#include "common/tables.h"
#include "fuzz_support.h"
#include "mail/mail.h"
#include "networker/networker.h"
#include "platform/platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvn;
  fuzz::host_dir();
  reset_run_state();
  open_host_data(default_host(), false);
  read_room(default_host(), 0);
  CurrentNode from;
  load_node(default_host(), from, 1);  // the check comes from Charlie
  replace_file("net/mail001.chk", data, size);
  read_check_file(default_host(), from.rec, "net/mail001.chk");
  if (file_exists("net/mail001.chk")) __builtin_trap();  // a check file is read once
  host_files_close(default_host());
  return 0;
}
