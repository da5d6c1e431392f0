// The service manager: systemd's notification socket and journal, through libsystemd.
#include <systemd/sd-daemon.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"

namespace kvn {

namespace {

uint32_t last_watchdog = 0;
bool watchdog_sent = false;

}  // namespace

bool under_service_manager() { return std::getenv("NOTIFY_SOCKET") != nullptr; }

// systemd names the journal's stream in JOURNAL_STREAM as "DEVICE:INODE"; only a descriptor that
// is that stream (not one redirected elsewhere by the unit or a shell) goes to the journal.
bool console_to_journal(int fd) {
  const char* env = std::getenv("JOURNAL_STREAM");
  if (!env) return false;
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(env, "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

void service_notify(const std::string& state) {
  if (!under_service_manager()) return;
  sd_notify(0, state.c_str());
}

void service_watchdog() {
  uint64_t usec = 0;
  if (!under_service_manager() || sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return;
  // A quarter of the watchdog's interval between keep-alives, and never more than one a second.
  uint64_t every = usec / 4 / 100000;
  if (every < 10) every = 10;
  uint32_t now_tenths = monotonic_tenths();
  if (watchdog_sent && now_tenths - last_watchdog < every) return;
  watchdog_sent = true;
  last_watchdog = now_tenths;
  sd_notify(0, "WATCHDOG=1");
}

}  // namespace kvn
