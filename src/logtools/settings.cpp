// The host's settings as the two log tools read them.
#include "common/host.h"
#include "common/hostfiles.h"
#include "common/netconfig.h"
#include "common/tables.h"
#include "logtools/logtools.h"

namespace kvn {

void load_host_settings() {
  load_tables(default_host(), false);
  // A setting error ends the reading with the plain normal exit (status 0), unlogged.
  NetconfigHooks hooks;
  hooks.log_errors = false;
  set_netconfig_hooks(default_host(), hooks);
  read_netconfig(default_host());
}

}  // namespace kvn
