// The service manager: systemd's notification socket, through libsystemd.
#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <string>

#include "platform/platform.h"

namespace kvn {

namespace {

uint32_t last_watchdog = 0;
bool watchdog_sent = false;

}  // namespace

bool under_service_manager() { return std::getenv("NOTIFY_SOCKET") != nullptr; }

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
