// kvnhost, the host kit's command line: `kvnhost [-C DIR] COMMAND ...`.
//
// Each group of commands lives in a kvnhost_<group>.cpp that registers its sub-commands on the
// application; register_kvnhost_commands (kvnhost.cpp) calls every group, one line each, so a
// subsystem adds its commands with a file of its own and one line there. A command reports a
// failure by throwing (HostKitError or any std::exception): kvnhost_main prints "kvnhost: <what>"
// on stderr and exits with status 1; command-line errors exit as CLI11 reports them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace kvn {

struct KvnhostContext {
  std::string dir = ".";  // -C: the host directory the commands work on
  // `path` taken relative to the -C directory unless it is absolute.
  std::string resolve(const std::string& path) const;
};

void register_host_commands(CLI::App& app, KvnhostContext& ctx);   // init
void register_user_commands(CLI::App& app, KvnhostContext& ctx);   // user add, users
void register_room_commands(CLI::App& app, KvnhostContext& ctx);   // room add, rooms, share
void register_node_commands(CLI::App& app, KvnhostContext& ctx);   // node add, node set, nodes
void register_message_commands(CLI::App& app, KvnhostContext& ctx);  // post, mail, list, mailbox, check
void register_recover_commands(CLI::App& app, KvnhostContext& ctx);  // recover
void register_route_commands(CLI::App& app, KvnhostContext& ctx);    // route add, remove, list
void register_file_commands(CLI::App& app, KvnhostContext& ctx);     // request, sendfile
void register_status_command(CLI::App& app, KvnhostContext& ctx);   // status
void register_shared_room_commands(CLI::App& app, KvnhostContext& ctx);  // unshare, vortex
void register_serve_command(CLI::App& app, KvnhostContext& ctx);    // serve (tools/web)
void register_kvnhost_commands(CLI::App& app, KvnhostContext& ctx);

// kvnhost check's configuration part: netconfg.inp and the line settings of the ports the
// networker opens; prints an OK line for each part that is good, returns what is wrong. A port
// whose KVN_COMn is unset counts only with `unset_lines` (else its findings are printed as notes).
std::vector<std::string> check_configuration(const KvnhostContext& ctx, bool unset_lines);

// --net DIR of the commands that read a host while a networker may hold its table file.
void add_net_dir_option(CLI::App* cmd, std::string& net_dir);

// A node's flags by their option names ("poll,mail-waiting"), "-" for none.
std::string node_flag_list(uint16_t flags);

int kvnhost_main(int argc, char** argv);

}  // namespace kvn
