// kvnhost status: one screen of what a sysop wants to know about a node: who it is, whether a
// networker runs now, each neighbour with its flags, what waits for it and its last call, and the
// newest net log lines. What it shows is gathered by read_host_status (tools/host_status.h), from
// the data files directly, so the screen works while a networker runs and holds the table file.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/netlog.h"
#include "common/tables.h"
#include "common/timekeeping.h"
#include "serial/peer_pin.h"
#include "tools/host_status.h"
#include "tools/kvnhost.h"

namespace kvn {
namespace {

struct StatusArgs {
  std::string net_dir;  // when the table file, which names it, is absent
  int log_lines = 8;
  std::string line;     // the networker's KVN_COM1, whose phone book pins certificates
};

void show_nodes(const HostStatus& s, const std::string& phonebook) {
  for (const Neighbour& n : s.neighbours) {
    std::printf("%4zu  %-20s %-20s flags %s\n", n.index, n.id.c_str(), n.name.c_str(),
                node_flag_list(n.flags).c_str());
    std::printf("      last call %s\n", n.last_call_day ? format_date(n.last_call_day).c_str() : "never");
    if (!n.last_outcome.outcome.empty()) {
      const NeighbourOutcome& c = n.last_outcome;
      std::printf("      last outcome %s: %s %s%s%s\n", c.when.c_str(),
                  c.direction == "to" ? "called it," : "it called,", c.outcome.c_str(),
                  c.reason.empty() ? "" : ": ", c.reason.c_str());
    }
    std::string pin = phonebook_pin(phonebook, n.dial, n.id);
    if (!pin.empty()) std::printf("      pinned: its calls must present the certificate %s\n", pin.c_str());
    if (n.waiting.empty()) std::printf("      nothing waits\n");
    for (const auto& w : n.waiting) std::printf("      waiting: %s\n", w.text.c_str());
  }
  if (s.neighbours.empty()) std::printf("No neighbouring nodes.\n");
}

void show_log(const HostStatus& s, int lines) {
  if (!s.log_found) {
    std::printf("\nNo net log (%s).\n", s.log_path.c_str());
    return;
  }
  std::printf("\nNet log %s, newest last:\n", s.log_path.c_str());
  if (s.log.empty()) std::printf("  (empty)\n");
  size_t from = s.log.size() > static_cast<size_t>(lines) ? s.log.size() - static_cast<size_t>(lines) : 0;
  for (size_t i = from; i < s.log.size(); ++i) {
    std::printf("  %s", format_log_record(s.log[i].record).c_str());
  }
}

void status(const KvnhostContext& ctx, const StatusArgs& a) {
  HostStatus s = read_host_status(ctx.dir, a.net_dir);
  // Without the table the id and name come from the copy a running networker keeps.
  if (s.table || s.id_from_copy) {
    std::printf("Node %s \"%s\"\n", s.id.c_str(), s.name.c_str());
  } else {
    std::printf("Node id and name: in %s, which the networker holds while it runs\n", kTableFile);
  }
  std::printf("Host directory %s, net directory %s\n", ctx.dir.c_str(),
              s.net_dir.empty() ? "(the host directory)" : s.net_dir.c_str());
  if (s.networker_running) {
    std::printf("Networker: running now (it holds the net log's write lock%s)\n",
                s.table ? "" : "; the table file is absent");
  } else if (!s.table) {
    std::printf("Networker: not running, but %s is absent: a crash, or a networker that was "
                "killed, leaves it so\n", kTableFile);
  } else {
    std::printf("Networker: not running\n");
  }
  if (s.networker_running && !s.activity_since.empty()) {
    std::printf("Now (%s): %s\n", s.activity_since.c_str(), s.activity.c_str());
  }
  for (const LineInCall& c : s.lines_in_call) {
    if (c.id.empty()) {
      std::printf("Line %d: in a call, the other side not identified yet\n", c.line);
    } else {
      std::printf("Line %d: in a call with %s (%s)\n", c.line, c.name.c_str(), c.id.c_str());
    }
  }
  std::string line = a.line;
  if (line.empty()) {
    const char* env = getenv("KVN_COM1");
    if (env) line = env;
  }
  std::string phonebook = phonebook_of_line(line);
  if (!phonebook.empty()) std::printf("Phone book %s (certificates pinned to nodes in it)\n", phonebook.c_str());
  std::printf("\n");
  show_nodes(s, phonebook);
  show_log(s, a.log_lines);
}

}  // namespace

void add_net_dir_option(CLI::App* cmd, std::string& net_dir) {
  cmd->add_option("--net", net_dir,
                  "Net directory, when the table file that names it is absent (default: net/ "
                  "when it holds netconfg.inp)")
      ->type_name("DIR");
}

void register_status_command(CLI::App& app, KvnhostContext& ctx) {
  auto args = std::make_shared<StatusArgs>();
  CLI::App* cmd = app.add_subcommand(
      "status", "The node, whether a networker runs, what waits for each neighbour, the newest "
                "net log lines (works while a networker runs)");
  add_net_dir_option(cmd, args->net_dir);
  cmd->add_option("--line", args->line,
                  "The networker's line (its KVN_COM1), whose phone book pins nodes to certificates "
                  "(default: $KVN_COM1)")
      ->type_name("SETTING");
  cmd->add_option("--log-lines", args->log_lines, "Net log lines to show")
      ->check(CLI::Range(0, 1000))
      ->capture_default_str();
  cmd->callback([&ctx, args] { status(ctx, *args); });
}

}  // namespace kvn
