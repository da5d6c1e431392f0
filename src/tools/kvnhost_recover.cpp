// kvnhost recover: a host directory left without its table file made whole again.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>

#include "tools/hostkit/hostkit.h"
#include "tools/kvnhost.h"

namespace kvn {

// Registers the recover command, whose callback hands the parsed options to hostkit_recover and
// prints the lines it returns, one to a row.
void register_recover_commands(CLI::App& app, KvnhostContext& ctx) {
  // Held by the callback as well, because CLI11 writes into its fields after this function has
  // returned.
  auto o = std::make_shared<RecoverOptions>();
  CLI::App* recover = app.add_subcommand(
      "recover",
      "Rebuild krvntabl.sys after a crash or a kill, as the host does when it finds none, and put "
      "the message bases' headers right after a store that was cut off");
  recover->add_option("--id", o->id, "Own node id (only when no copy of the table was kept)");
  recover->add_option("--name", o->name, "Own node name (only when no copy of the table was kept)");
  recover->callback([&ctx, o] {
    for (const auto& line : hostkit_recover(ctx.dir, *o)) std::printf("%s\n", line.c_str());
  });
}

}  // namespace kvn
