// LoGMaKeR: makes netlog.sys with index 0 and the configured number of empty records.
#include <cstdio>
#include <string>

#include "common/hostfiles.h"
#include "common/netconfig.h"
#include "common/records.h"
#include "common/tables.h"
#include "logtools/logtools.h"
#include "platform/platform.h"

namespace kvn {

namespace {

[[noreturn]] void maker_crash(unsigned code) {
  say("Whoops, crash %x\n", code);
  end_program(0);
}

}  // namespace

int make_netlog(int fd, unsigned slots) {
  const uint8_t index[2] = {0, 0};
  if (!write_exact_at(fd, 0, index, 2)) {
    say("error writing\n");
    return 1;
  }
  const NetLogRecord empty;
  for (unsigned n = 0; n < slots; ++n) {
    printf("Rec #%u\r", n);
    if (!write_exact_at(fd, 2 + uint64_t{NetLogRecord::kSize} * n, empty.data(),
                        NetLogRecord::kSize)) {
      say("error writing\n");
      return 1;
    }
  }
  if (!commit_file(fd)) {
    say("error writing\n");
    return 1;
  }
  say("\n");
  return 0;
}

void logmaker_main() {
  load_host_settings(maker_crash);
  std::string path = net_path("netlog.sys");
  int fd = open_with_retries(path, OpenMode::update, Share::deny_write);
  if (fd < 0) fd = open_with_retries(path, OpenMode::create, Share::deny_write);
  if (fd < 0) {
    say("Cant make %s", path.c_str());
    end_program(1);
  }
  int status = make_netlog(fd, netlog_slots());
  close_file(fd);
  end_program(status);
}

}  // namespace kvn
