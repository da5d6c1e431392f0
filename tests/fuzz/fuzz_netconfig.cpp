// netconfg.inp as the networker reads it: any bytes, every setting, every error path (which here
// end the reading instead of the program).
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/host.h"
#include "common/netconfig.h"
#include "common/program_end.h"
#include "fuzz_support.h"
#include "msgbase/notice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvn;
  fuzz::quiet_console();
  NetconfigHooks hooks;
  hooks.on_config_error = [] {};
  set_netconfig_hooks(default_host(), hooks);
  netconfig_reset(default_host());
  notice_reset(default_host());
  try {
    parse_netconfig(default_host(), std::string(reinterpret_cast<const char*>(data), size));
  } catch (const ProgramEnd& end) {
    if (end.reason != EndReason::crash) __builtin_trap();  // only the too-slow modem speed ends it
  }
  // What the rest of the networker takes from the record must stay inside it.
  for (const auto& r : default_host().netconfig.results) {
    if (std::char_traits<char>::length(r.text) >= sizeof r.text) __builtin_trap();
  }
  if (netlog_slots(default_host()) == 0 || netlog_slots(default_host()) > 65535) __builtin_trap();
  return 0;
}
