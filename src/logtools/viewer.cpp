// PeeKLeDGeR: the net log on the console, oldest record first or newest first.
#include <cstdio>
#include <string>

#include "common/bytes.h"
#include "common/hostfiles.h"
#include "common/netconfig.h"
#include "common/netlog.h"
#include "common/tables.h"
#include "logtools/logtools.h"
#include "platform/platform.h"

namespace kvn {

namespace {

constexpr int kCtrlC = 3;
constexpr int kCtrlS = 19;

// The viewer's crash leaves the code in decimal for whoever looks, then ends quietly.
[[noreturn]] void viewer_crash(unsigned code) {
  char text[16];
  int n = snprintf(text, sizeof text, "%d", static_cast<int>(code));
  replace_file("netcrash", text, static_cast<size_t>(n));
  end_program(0);
}

int wait_any_key() {
  int key;
  while ((key = poll_key()) == -1 && !stop_requested()) give_up_slice();
  return key;
}

// False when the listing is to end here.
bool keyboard_allows_more() {
  int key = poll_key();
  if (key == kCtrlC) return false;
  if (key == kCtrlS) wait_any_key();
  return true;
}

}  // namespace

bool reverse_requested(int argc, const char* const* argv) {
  return argc == 2 && argv[1][0] == '-' && (argv[1][1] == 'r' || argv[1][1] == 'R');
}

int list_netlog(int fd, unsigned slots, bool reverse) {
  uint8_t ib[2];
  if (!read_exact_at(fd, 0, ib, 2)) {
    say("Can't read the index of the net log\n");
    return 1;
  }
  unsigned slot = get16(ib);
  if (slot >= slots) slot = 0;  // the networker writes such a log from slot 0 on
  if (reverse) slot = slot == 0 ? slots - 1 : slot - 1;
  for (unsigned n = 0; n < slots; ++n) {
    NetLogRecord r;
    if (!read_exact_at(fd, 2 + uint64_t{NetLogRecord::kSize} * slot, r.data(), NetLogRecord::kSize)) {
      say("Can't read net log record %u\n", slot);
      return 1;
    }
    log_trace(r);
    if (reverse) {
      slot = slot == 0 ? slots - 1 : slot - 1;
    } else {
      slot = slot + 1 == slots ? 0 : slot + 1;
    }
    if (!keyboard_allows_more()) break;
  }
  return 0;
}

void peekledger_main(int argc, const char* const* argv) {
  say("%s\n", kViewerBanner);
  bool reverse = reverse_requested(argc, argv);
  if (reverse) say("Listing in reverse.\n");
  keyboard_open();
  load_host_settings(viewer_crash);
  std::string path = net_path("netlog.sys");
  // Readers take no lock: the networker holds the writer's lock while it runs, and the listing
  // must work beside it.
  int fd = open_with_retries(path, OpenMode::read);
  if (fd < 0) {
    say("Can't open %s", path.c_str());
    end_program(2);
  }
  int status = list_netlog(fd, netlog_slots(), reverse);
  close_file(fd);
  end_program(status);
}

}  // namespace kvn
