// kvnhost user add, users.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>

#include "tools/hostkit/hostkit.h"
#include "tools/kvnhost.h"

namespace kvn {
namespace {

// Registers the user commands: one adds a user through hostkit and prints the number it was given,
// the other lists the users and marks number 0 as the sysop.
void list_users(const KvnhostContext& ctx) {
  for (const auto& u : hostkit_users(ctx.dir)) {
    std::printf("%4d  %s%s\n", u.number, u.name.c_str(), u.number == 0 ? "  (sysop)" : "");
  }
}

}  // namespace

void register_user_commands(CLI::App& app, KvnhostContext& ctx) {
  CLI::App* user = app.add_subcommand("user", "Add users");
  user->require_subcommand(1);
  // CLI11 writes the name here during the parse, and the callback's copy of the pointer keeps it
  // alive until then.
  auto name = std::make_shared<std::string>();
  CLI::App* add = user->add_subcommand("add", "Add a user in the first free slot");
  add->add_option("NAME", *name, "User name")->required();
  add->callback([&ctx, name] {
    int n = hostkit_add_user(ctx.dir, *name);
    std::printf("Added user %d: %s\n", n, name->c_str());
  });

  CLI::App* users = app.add_subcommand("users", "List the users");
  users->callback([&ctx] { list_users(ctx); });
}

}  // namespace kvn
