// kvnhost's application: the global options, the command groups, and how failures end it.
#include "tools/kvnhost.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>

namespace kvn {

std::string KvnhostContext::resolve(const std::string& path) const {
  if (path.empty() || path[0] == '/' || dir.empty() || dir == ".") return path;
  return dir + "/" + path;
}

void register_kvnhost_commands(CLI::App& app, KvnhostContext& ctx) {
  register_host_commands(app, ctx);
  register_user_commands(app, ctx);
  register_room_commands(app, ctx);
  register_node_commands(app, ctx);
  register_message_commands(app, ctx);
  register_shared_room_commands(app, ctx);
}

int kvnhost_main(int argc, char** argv) {
  CLI::App app{"Builds and inspects the data set of a host BBS: its table file, users, rooms, "
               "nodes and message bases.",
               "kvnhost"};
  KvnhostContext ctx;
  app.add_option("-C", ctx.dir, "Host directory to work on (default: the current directory)")
      ->type_name("DIR");
  app.require_subcommand(1);
  app.fallthrough();
  register_kvnhost_commands(app, ctx);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kvnhost: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace kvn
