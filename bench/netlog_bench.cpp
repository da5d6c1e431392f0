// Net log events per second: each event writes its record and the index and commits the file, so
// the commit decides how fast a busy call can log. Also the viewer's listing of a 512-record ring.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "common/host.h"
#include "common/hostfiles.h"
#include "common/netconfig.h"
#include "common/netlog.h"
#include "logtools/logtools.h"
#include "platform/platform.h"

using namespace kvn;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

int main() {
  char dir[] = "/tmp/kvnbench.XXXXXX";
  // mkdtemp fills in the X's in place, so dir must be a writable array; after chdir, the relative
  // name netlog.sys lands in this scratch directory.
  if (!mkdtemp(dir) || chdir(dir) != 0) return 1;
  netconfig_reset(default_host());
  default_host().netconfig.maxlogrec = 512;
  // Sized for the maxlogrec set above: 2 + 69 * 512 = 35330 bytes. The 512 passed to list_netlog
  // must change with it.
  std::string empty(2 + 69 * 512, '\0');
  replace_file("netlog.sys", empty.data(), empty.size());
  default_host().files.netlog = open_with_retries("netlog.sys", OpenMode::update, Share::deny_write);
  FILE* sink = fopen("/dev/null", "w");
  set_console_stream(sink);

  constexpr int kEvents = 2000;
  auto t = Clock::now();
  // 2000 events over 512 records go round the ring almost four times, so the listing below meets a
  // full one.
  for (int i = 0; i < kEvents; ++i) netlog_event(default_host(), kEvText, "event %d of the benchmark run", i);
  double s = seconds_since(t);
  printf("netlog_event, committed: %d events in %.3f s = %.0f events/s (%.3f ms each)\n", kEvents, s,
         kEvents / s, 1000 * s / kEvents);

  int fd = open_with_retries("netlog.sys", OpenMode::read);
  // Push out the result above before descriptor 1 moves, or buffered text would go to /dev/null.
  fflush(stdout);
  int saved_stdout = dup(1);
  int devnull = open_with_retries("/dev/null", OpenMode::update);
  dup2(devnull, 1);
  constexpr int kListings = 50;
  t = Clock::now();
  // The last argument alternates, so the mean covers 25 listings of each kind.
  for (int i = 0; i < kListings; ++i) list_netlog(fd, 512, i % 2 == 1);
  // Flushed while descriptor 1 is still /dev/null, which keeps leftover listing text off the real
  // output and counts its writing in the time.
  fflush(stdout);
  s = seconds_since(t);
  dup2(saved_stdout, 1);
  close_file(devnull);
  printf("PeeKLeDGeR listing of 512 records: %.2f ms each\n", 1000 * s / kListings);
  close_file(fd);
  close_file(default_host().files.netlog);
  std::string rm = std::string("rm -rf ") + dir;
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
