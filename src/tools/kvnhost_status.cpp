// kvnhost status: one screen of what a sysop wants to know about a node: who it is, whether a
// networker runs now, each neighbour with its flags, what waits for it and its last call, and the
// newest net log lines. The node and room records and the work files are read directly, so the
// screen works while a networker runs and holds the table file.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <memory>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/callstate.h"
#include "common/netlog.h"
#include "common/records.h"
#include "common/tables.h"
#include "common/timekeeping.h"
#include "platform/platform.h"
#include "serial/peer_pin.h"
#include "tools/hostkit/hostkit.h"
#include "tools/hostkit/hostkit_mail.h"
#include "tools/kvnhost.h"

namespace kvn {
namespace {

constexpr size_t kRequestRecord = 124;     // room, pattern, directory
constexpr size_t kSendRecord = 64;         // a local path

struct StatusArgs {
  std::string net_dir;  // when the table file, which names it, is absent
  int log_lines = 8;
  std::string line;     // the networker's KVN_COM1, whose phone book pins certificates
};

// What the screen is made from.
struct HostView {
  bool table = false;  // krvntabl.sys is there (no networker holds it)
  bool kept_table = false;  // id and name from krvntabl.bak, the copy a running networker keeps
  std::string id, name, net_dir;
  CallState calls;  // the networker's call state file
  std::vector<NodeRecord> nodes;
  std::vector<NetNode> summaries;  // the table's node table, when there is one
  std::vector<RoomRecord> rooms;
};

template <typename Rec>
std::vector<Rec> records_of(const std::string& path) {
  std::vector<uint8_t> bytes;
  std::vector<Rec> out;
  if (!read_whole_file(path, bytes)) return out;
  for (size_t at = 0; at + Rec::kSize <= bytes.size(); at += Rec::kSize) {
    Rec r;
    std::copy(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + Rec::kSize),
              r.data());
    out.push_back(r);
  }
  return out;
}

// -1 when there is no such file.
long long size_of(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? -1 : static_cast<long long>(n);
}

HostView load_view(const KvnhostContext& ctx, const StatusArgs& a) {
  HostView v;
  v.table = file_exists(ctx.resolve(kTableFile));
  if (v.table) {
    hostkit_view(ctx.dir, [&] {
      v.id = cfg.node_id();
      v.name = cfg.node_name();
      v.net_dir = netcfg.net_dir();
      if (netcfg.has_node_table()) v.summaries = nettab;
    });
  } else if (!file_exists(ctx.resolve(kNodeFile))) {
    throw HostKitError(ctx.dir + " is not a host directory (no " + kTableFile + " and no " +
                       kNodeFile + ")");
  } else {
    // A running networker keeps the table it loaded as krvntabl.bak: the node's id and name.
    std::vector<uint8_t> bytes;
    if (read_whole_file(ctx.resolve(kTableKeepFile), bytes) && bytes.size() >= 12 + ConfigRecord::kSize) {
      ConfigRecord c;
      std::copy(bytes.begin() + 12, bytes.begin() + 12 + ConfigRecord::kSize, c.data());
      v.id = c.node_id();
      v.name = c.node_name();
      v.kept_table = !v.id.empty();
    }
  }
  if (!a.net_dir.empty()) v.net_dir = a.net_dir;
  // Without the table the net directory is the one kvnhost init makes, when it is there.
  if (!v.table && a.net_dir.empty() && file_exists(ctx.resolve("net/netconfg.inp"))) v.net_dir = "net/";
  v.calls = read_call_state(ctx.resolve(make_path(v.net_dir, kCallStateFile)));
  v.nodes = records_of<NodeRecord>(ctx.resolve(kNodeFile));
  v.rooms = records_of<RoomRecord>(ctx.resolve(kRoomFile));
  return v;
}

std::string plural(long long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// New messages of a room since the node's mark: those in the room's list numbered above it.
int newer_than(const RoomRecord& room, uint32_t mark) {
  int n = 0;
  int count = std::min<int>(room.msg_count(), RoomRecord::kMaxMsgs);
  for (int i = 0; i < count; ++i) {
    uint32_t number = room.msg(i).number;
    if (number != 0 && number > mark) ++n;
  }
  return n;
}

template <typename WithRooms>
void add_room_work(const HostView& v, const WithRooms& r, std::vector<std::string>& work) {
  for (int i = 0; i < kSharedRooms; ++i) {
    uint16_t gen = r.room_gen(i);
    size_t number = r.room_number(i);
    if (gen == 0 || number >= v.rooms.size() || v.rooms[number].gen() != gen) continue;
    int fresh = newer_than(v.rooms[number], r.room_lastmess(i));
    if (fresh > 0) work.push_back("room " + v.rooms[number].name() + ": " + plural(fresh, "new message", "new messages"));
  }
}

std::vector<std::string> work_for(const KvnhostContext& ctx, const HostView& v, size_t index) {
  std::vector<std::string> work;
  auto file = [&](const std::string& name) { return ctx.resolve(make_path(v.net_dir, name)); };
  std::string n = std::to_string(index);
  std::vector<std::string> mail = hostkit_mail_work(file, v.nodes, index);
  work.insert(work.end(), mail.begin(), mail.end());
  if (index < v.summaries.size()) {
    add_room_work(v, v.summaries[index], work);
  } else {
    add_room_work(v, v.nodes[index], work);
  }
  if (long long s = size_of(file(n + ".rfl")); s >= 0) {
    work.push_back("file requests: " + std::to_string(s / kRequestRecord) + " (" + n + ".rfl)");
  }
  if (long long s = size_of(file(n + ".sfl")); s >= 0) {
    work.push_back("files to send: " + std::to_string(s / kSendRecord) + " (" + n + ".sfl)");
  }
  return work;
}

void show_nodes(const KvnhostContext& ctx, const HostView& v, const std::string& phonebook) {
  bool any = false;
  for (size_t i = 0; i < v.nodes.size(); ++i) {
    const NodeRecord& r = v.nodes[i];
    if (!(r.flags() & kNodeInUse)) continue;
    any = true;
    bool from_table = i < v.summaries.size();
    uint16_t flags = from_table ? v.summaries[i].flags() : r.flags();
    uint16_t day = from_table ? v.summaries[i].last_call_day() : r.last_call_day();
    std::printf("%4zu  %-20s %-20s flags %s\n", i, r.id().c_str(), r.name().c_str(),
                node_flag_list(flags).c_str());
    std::printf("      last call %s\n", day ? format_date(day) : "never");
    for (const auto& c : v.calls.nodes) {
      if (c.id != r.id()) continue;
      std::printf("      last outcome %s: %s %s%s%s\n", c.when.c_str(),
                  c.direction == "to" ? "called it," : "it called,", c.outcome.c_str(),
                  c.reason.empty() ? "" : ": ", c.reason.c_str());
    }
    std::string pin = phonebook_pin(phonebook, r.dial_string(), r.id());
    if (!pin.empty()) std::printf("      pinned: its calls must present the certificate %s\n", pin.c_str());
    std::vector<std::string> work = work_for(ctx, v, i);
    if (work.empty()) std::printf("      nothing waits\n");
    for (const auto& w : work) std::printf("      waiting: %s\n", w.c_str());
  }
  if (!any) std::printf("No neighbouring nodes.\n");
}

void show_log(const KvnhostContext& ctx, const HostView& v, int lines) {
  std::string path = ctx.resolve(make_path(v.net_dir, "netlog.sys"));
  std::vector<uint8_t> log;
  if (!read_whole_file(path, log) || log.size() < 2) {
    std::printf("\nNo net log (%s).\n", path.c_str());
    return;
  }
  size_t slots = (log.size() - 2) / NetLogRecord::kSize;
  size_t index = get16(log.data());
  if (index >= slots) index = 0;
  std::vector<std::string> newest;
  for (size_t k = 1; k <= slots && static_cast<int>(newest.size()) < lines; ++k) {
    size_t slot = (index + slots - k) % slots;
    NetLogRecord r;
    std::copy(log.begin() + static_cast<long>(2 + slot * NetLogRecord::kSize),
              log.begin() + static_cast<long>(2 + (slot + 1) * NetLogRecord::kSize), r.data());
    std::string line = format_log_record(r);
    if (!line.empty()) newest.push_back(line);
  }
  std::printf("\nNet log %s, newest last:\n", path.c_str());
  if (newest.empty()) std::printf("  (empty)\n");
  for (auto it = newest.rbegin(); it != newest.rend(); ++it) std::printf("  %s", it->c_str());
}

void status(const KvnhostContext& ctx, const StatusArgs& a) {
  HostView v = load_view(ctx, a);
  std::string log = ctx.resolve(make_path(v.net_dir, "netlog.sys"));
  bool locked = write_locked_elsewhere(log);
  if (v.table || v.kept_table) {
    std::printf("Node %s \"%s\"\n", v.id.c_str(), v.name.c_str());
  } else {
    std::printf("Node id and name: in %s, which the networker holds while it runs\n", kTableFile);
  }
  std::printf("Host directory %s, net directory %s\n", ctx.dir.c_str(),
              v.net_dir.empty() ? "(the host directory)" : v.net_dir.c_str());
  if (locked) {
    std::printf("Networker: running now (it holds the net log's write lock%s)\n",
                v.table ? "" : "; the table file is absent");
  } else if (!v.table) {
    std::printf("Networker: not running, but %s is absent: a crash, or a networker that was "
                "killed, leaves it so\n", kTableFile);
  } else {
    std::printf("Networker: not running\n");
  }
  if (locked && v.calls.pid > 0 && !v.calls.now.empty()) {
    std::printf("Now (%s): %s\n", v.calls.now_when.c_str(), v.calls.now.c_str());
  }
  std::string line = a.line;
  if (line.empty()) {
    const char* env = getenv("KVN_COM1");
    if (env) line = env;
  }
  std::string phonebook = phonebook_of_line(line);
  if (!phonebook.empty()) std::printf("Phone book %s (certificates pinned to nodes in it)\n", phonebook.c_str());
  std::printf("\n");
  show_nodes(ctx, v, phonebook);
  show_log(ctx, v, a.log_lines);
}

}  // namespace

void register_status_command(CLI::App& app, KvnhostContext& ctx) {
  auto args = std::make_shared<StatusArgs>();
  CLI::App* cmd = app.add_subcommand(
      "status", "The node, whether a networker runs, what waits for each neighbour, the newest "
                "net log lines (works while a networker runs)");
  cmd->add_option("--net", args->net_dir,
                  "Net directory, when the table file that names it is absent (default: net/ "
                  "when it holds netconfg.inp)")
      ->type_name("DIR");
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
