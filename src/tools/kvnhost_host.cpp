// kvnhost init: a new host directory.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>

#include "tools/hostkit/hostkit.h"
#include "tools/kvnhost.h"

namespace kvn {
namespace {

// Registers the init command and turns its parsed options into a new host directory. CLI11 writes
// each value straight into one shared InitArgs, whose HostOptions supply the defaults that the
// help shows. When the command has been parsed, the callback passes that object to run_init, which
// finishes a copy of the options and hands it to hostkit_init.
struct InitArgs {
  std::string dir;
  HostOptions options;
  // 0 means that --calllog was not given; the option itself accepts 1 to 65535.
  uint16_t calllog = 0;
};

void run_init(const KvnhostContext& ctx, const InitArgs& a) {
  HostOptions o = a.options;
  o.calllog_slots = a.calllog;
  // One option sets two fields: --calllog 50 gives 50 slots and an enabled log, no option gives 0
  // and a disabled one.
  o.calllog_enabled = a.calllog != 0;
  std::string dir = ctx.resolve(a.dir);
  hostkit_init(dir, o);
  std::printf("Made host \"%s\" (%s) in %s\n", o.name.c_str(), o.id.c_str(), dir.c_str());
}

}  // namespace

void register_host_commands(CLI::App& app, KvnhostContext& ctx) {
  auto args = std::make_shared<InitArgs>();
  // Refers into the object args owns; the callback's copy of args keeps it alive until parsing
  // writes through it.
  HostOptions& o = args->options;
  CLI::App* init = app.add_subcommand("init", "Make a new host directory");
  init->add_option("DIR", args->dir, "Directory to make the host in (made when missing)")
      ->required();
  init->add_option("--id", o.id, "Own node id")->required();
  init->add_option("--name", o.name, "Own node name")->required();
  init->add_option("--sysop", o.sysop, "The sysop's user name (user 0)")->capture_default_str();
  init->add_option("--msg-sectors", o.msg_sectors, "128-byte sectors of the message base")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  init->add_option("--mail-sectors", o.mail_sectors, "128-byte sectors of the mail base")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  init->add_option("--maxrooms", o.maxrooms, "Number of rooms")->capture_default_str();
  init->add_option("--maxlogtab", o.maxlogtab, "Number of user slots")->capture_default_str();
  init->add_option("--maxlogrec", o.maxlogrec, "Records of the net log")
      ->check(CLI::Range(1, 32767))
      ->capture_default_str();
  init->add_option("--calllog", args->calllog, "Enable the call log with this many slots")
      ->type_name("SLOTS")
      ->check(CLI::Range(1, 65535));
  init->add_option("--dsz", o.dsz, "External ZMODEM program")->capture_default_str();
  init->add_option("--zm-send", o.zm_send_template,
                   "Its command-line template for sending (%1$d the port, %2$s the file)")
      ->capture_default_str();
  init->add_option("--zm-receive", o.zm_receive_template, "Its template for receiving")
      ->capture_default_str();
  init->callback([&ctx, args] { run_init(ctx, *args); });
}

}  // namespace kvn
