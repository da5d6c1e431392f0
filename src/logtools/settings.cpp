// The host's settings as the two log tools read them.
#include "common/hostfiles.h"
#include "common/netconfig.h"
#include "common/tables.h"
#include "logtools/logtools.h"

namespace kvn {

namespace {

[[noreturn]] void quiet_exit() { end_program(0); }

}  // namespace

void load_host_settings(void (*crash)(unsigned)) {
  load_tables(false);
  NetconfigHooks hooks;
  hooks.log_errors = false;
  hooks.config_exit = quiet_exit;
  hooks.speed_crash = crash;
  set_netconfig_hooks(hooks);
  read_netconfig();
}

}  // namespace kvn
