// kvnhost's application: the global options, the command groups, and how failures end it.
#include "tools/kvnhost.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "common/program_end.h"
#include "common/usage.h"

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
  register_recover_commands(app, ctx);
  register_route_commands(app, ctx);
  register_file_commands(app, ctx);
  register_status_command(app, ctx);
  register_shared_room_commands(app, ctx);
  register_serve_command(app, ctx);
}

namespace {

// CLI11 reports a word that names no command as "A subcommand is required", as if none had been
// given. The first word that is not an option, at each level that wants a command, must name one.
std::string unknown_command(const CLI::App& app, int argc, char** argv) {
  const CLI::App* level = &app;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "--") return "";
    if (level == &app && word == "-C") {
      ++i;
      continue;
    }
    if (word.empty() || word[0] == '-') continue;
    if (level->get_subcommands([](const CLI::App*) { return true; }).empty()) return "";
    const CLI::App* next = nullptr;
    for (const CLI::App* sub : level->get_subcommands([](const CLI::App*) { return true; })) {
      if (sub->check_name(word)) next = sub;
    }
    if (!next) {
      std::string where = level == &app ? "" : level->get_name() + " ";
      return "unknown command \"" + where + word + "\" (kvnhost " + where + "--help lists them)";
    }
    level = next;
  }
  return "";
}

}  // namespace

// What ended the networker's code the command ran: the message base or the host's records could
// not be used.
static std::string end_text(const ProgramEnd& end) {
  char buf[96];
  switch (end.reason) {
    case EndReason::crash:
      snprintf(buf, sizeof buf, "stopped with crash code 0x%x", end.code);
      return buf;
    case EndReason::normal:
    case EndReason::finished:
      snprintf(buf, sizeof buf, "the host's files could not be written (exit %d)",
               end.reason == EndReason::normal ? static_cast<int>(end.code) : end.status);
      return buf;
    default: {
      std::string text = end.text;
      while (!text.empty() && text.back() == '\n') text.pop_back();
      return text;
    }
  }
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
  app.set_version_flag("--version", std::string("kvnhost ") + package_version());
  register_kvnhost_commands(app, ctx);
  std::string unknown = unknown_command(app, argc, argv);
  if (!unknown.empty()) {
    std::fprintf(stderr, "kvnhost: %s\n", unknown.c_str());
    return static_cast<int>(CLI::ExitCodes::ExtrasError);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  } catch (const ProgramEnd& end) {
    std::fprintf(stderr, "kvnhost: %s\n", end_text(end).c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kvnhost: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace kvn
