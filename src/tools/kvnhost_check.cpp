// kvnhost check's configuration part: netconfg.inp read as the networker reads it, and the line
// of each port the networker would open (KVN_COMn), so that a bad setting is found before a
// networker starts on it.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/host.h"
#include "common/netconfig.h"
#include "common/tables.h"
#include "platform/platform.h"
#include "serial/line_check.h"
#include "tools/hostkit/hostkit.h"
#include "tools/kvnhost.h"

namespace kvn {

std::vector<std::string> check_configuration(const KvnhostContext& ctx, bool unset_lines) {
  std::vector<std::string> problems;
  std::string net_dir;
  int carrier_port = -1;
  hostkit_view(ctx.dir, [&] {
    net_dir = default_host().netcfg.net_dir();
    carrier_port = static_cast<int16_t>(default_host().cfg.carrier_port());
  });
  std::string name = make_path(net_dir, "netconfg.inp");
  std::vector<uint8_t> bytes;
  if (!read_whole_file(ctx.resolve(name), bytes)) {
    problems.push_back(name + " is missing: the networker ends with \"Need " + name + "!\"");
    return problems;
  }
  std::string text(bytes.begin(), bytes.end());
  for (const auto& p : check_netconfig(default_host(), text, name)) {
    // A settings error names its line itself; the other findings get it in front.
    bool located = p.text.find(" line " + std::to_string(p.line) + "!") != std::string::npos;
    std::string where = p.line > 0 ? name + " line " + std::to_string(p.line) + ": " : name + ": ";
    problems.push_back((located ? std::string() : where) + p.text +
                       (p.ends_reading && located ? " (the networker stops there)" : ""));
  }
  // The ports the networker opens: #comport's, and the one the host hands calls over on.
  NetConfig kept = default_host().netconfig;
  netconfig_reset(default_host());
  parse_netconfig_quietly(default_host(), text);
  int ports[2] = {default_host().netconfig.comport, carrier_port};
  default_host().netconfig = kept;
  for (int i = 0; i < 2; ++i) {
    int port = ports[i];
    if (port < 0 || (i == 1 && port == ports[0])) continue;
    std::string var = "KVN_COM" + std::to_string(port + 1);
    const char* env = std::getenv(var.c_str());
    std::string setting = env ? env : "tty:/dev/ttyS" + std::to_string(port);
    std::string label = var + (env ? "=" + setting : " unset, so " + setting);
    std::vector<std::string> found = check_line_setting(setting);
    if (!env && !unset_lines) {
      // Where the variable is unset this may be a host directory that is never run here.
      for (const auto& f : found) std::printf("Note: %s: %s\n", label.c_str(), f.c_str());
      continue;
    }
    for (const auto& f : found) problems.push_back(label + ": " + f);
    if (found.empty()) std::printf("OK: line of port %d: %s\n", port, label.c_str());
  }
  if (problems.empty()) std::printf("OK: %s\n", name.c_str());
  return problems;
}

}  // namespace kvn
