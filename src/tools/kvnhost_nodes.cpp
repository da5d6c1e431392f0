// kvnhost node add, node set, nodes.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <map>
#include <memory>

#include "common/netconfig.h"
#include "common/timekeeping.h"
#include "tools/hostkit/hostkit.h"
#include "tools/hostkit/hostkit_mail.h"
#include "tools/kvnhost.h"

namespace kvn {
namespace {

// Registers the node commands and carries them out. While parsing, CLI11 fills a NodeArgs; the
// subcommand's callback then turns it into a NodeSettings or a NodeChange for hostkit, or reads
// the data set and prints it. A single table of flag names drives the flag options and the
// listing, and a row's index in it is also the index of that flag in the set and clear arrays of
// NodeArgs.
struct FlagName {
  const char* name;
  uint16_t bit;
  bool host_setting;  // set by the sysop; the others mark pending work
  const char* help;
};

// A row added here gets its options, its help and its place in the listing with no other change.
// The order of the rows is the order in which the names are printed.
const FlagName kFlagNames[] = {
    {"mail-waiting", kNodeMailWaiting, false, "mail for the node is waiting"},
    {"file-requests", kNodeFileRequests, false, "file requests for the node are waiting"},
    {"local", kNodeLocal, true, "the node is reached by a local call"},
    {"poll", kNodePoll, true, "call the node even with nothing waiting"},
    {"files-to-send", kNodeFilesToSend, false, "files to send to the node are waiting"},
    {"no-callout", kNodeNoCallout, true, "never call the node in a callout pass"},
    {"hold", kNodeHold, true, "nothing is ever due for the node"},
    {"route-mail", kNodeRouteMail, false, "routed mail for the node is waiting"},
    {"no-reversal", kNodeNoReversal, true, "never ask the node to reverse roles"},
    {"once-a-day", kNodeOnceADay, true, "call the node at most once a day"},
};
constexpr size_t kFlagCount = sizeof kFlagNames / sizeof kFlagNames[0];

// A field inside the speed table is an index whose table value is multiplied by ten. Any other
// field is itself in tens of bps, so 960 gives 9600.
int speed_bps(int16_t field) {
  return field >= 0 && field < kSpeedCount ? speed_table_value(field) * 10 : field * 10;
}

}  // namespace

// Joins the names of the set bits with commas and puts bits without a name at the end as one hex
// number. kNodeInUse starts out as known, so it never shows up in that number.
std::string node_flag_list(uint16_t flags) {
  std::string out;
  uint16_t known = kNodeInUse;
  for (const auto& f : kFlagNames) {
    known |= f.bit;
    if (flags & f.bit) out += (out.empty() ? "" : ",") + std::string(f.name);
  }
  // ~known is computed as an int with its high bits set; the AND with the 16-bit flags clears them
  // again, so the narrowing loses nothing.
  if (uint16_t other = flags & ~known) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%04x", other);
    out += (out.empty() ? "" : ",") + std::string(hex);
  }
  return out.empty() ? "-" : out;
}

namespace {

struct NodeArgs {
  std::string id, name;
  std::string dial, send_pw, expect_pw;
  // -1 means the option was not given; the range check admits only 0 to 255, so a user cannot
  // enter it.
  int options = -1;
  long speed = 0;
  CLI::Option* speed_option = nullptr;  // counted: any value given, negative too, is checked
  bool set[kFlagCount] = {};
  bool clear[kFlagCount] = {};
};

// CLI11 keeps references to the fields of a and writes them during the parse, so a must outlive
// this call. Both callers hold it in a shared_ptr that their callback captures.
void add_common_options(CLI::App* c, NodeArgs& a) {
  c->add_option("--dial", a.dial, "Complete dial command, e.g. ATDT127.0.0.1:5002")
      ->type_name("STRING");
  c->add_option("--send-pw", a.send_pw, "Password presented when calling the node")
      ->type_name("PW");
  c->add_option("--expect-pw", a.expect_pw, "Password the node must present when it calls")
      ->type_name("PW");
  c->add_option("--options", a.options, "Options byte (1: no 1024-byte blocks)")
      ->check(CLI::Range(0, 255));
  // The option is kept because an omitted --speed and --speed 0 leave the same value in the field;
  // its count tells them apart.
  a.speed_option =
      c->add_option("--speed", a.speed, "Line speed in bps, or a speed-table index below 12");
}

void add_node(const KvnhostContext& ctx, const NodeArgs& a) {
  NodeSettings s;
  s.dial = a.dial;
  s.send_pw = a.send_pw;
  s.expect_pw = a.expect_pw;
  for (size_t i = 0; i < kFlagCount; ++i) {
    // Registration offers add no flags for pending work, so those entries of a.set stay false and
    // a new node cannot get such bits from here.
    if (a.set[i]) s.flags |= kFlagNames[i].bit;
  }
  if (a.options >= 0) s.options = static_cast<uint8_t>(a.options);
  if (a.speed_option->count()) s.speed = hostkit_speed_field(a.speed);
  int index = hostkit_add_node(ctx.dir, a.id, a.name, s);
  std::printf("Added node %d: %s (%s)\n", index, a.name.c_str(), a.id.c_str());
}

// cmd must be the set subcommand itself, because its counts separate an option given as an empty
// string from one left out. An empty --dial is passed on as a change; without --dial, c.dial is
// left unassigned.
void set_node(const KvnhostContext& ctx, const NodeArgs& a, const CLI::App& cmd) {
  NodeChange c;
  if (cmd.count("--name")) c.name = a.name;
  if (cmd.count("--dial")) c.dial = a.dial;
  if (cmd.count("--send-pw")) c.send_pw = a.send_pw;
  if (cmd.count("--expect-pw")) c.expect_pw = a.expect_pw;
  if (a.options >= 0) c.options = static_cast<uint8_t>(a.options);
  if (a.speed_option->count()) c.speed = hostkit_speed_field(a.speed);
  for (size_t i = 0; i < kFlagCount; ++i) {
    // The throw comes before hostkit_set_node is called, so a contradictory pair changes nothing
    // in the node.
    if (a.set[i] && a.clear[i]) {
      throw HostKitError(std::string("--") + kFlagNames[i].name + " and --clear-" +
                         kFlagNames[i].name + " contradict each other");
    }
    if (a.set[i]) c.set_flags |= kFlagNames[i].bit;
    if (a.clear[i]) c.clear_flags |= kFlagNames[i].bit;
  }
  hostkit_set_node(ctx.dir, a.id, c);
  std::printf("Changed node %s\n", a.id.c_str());
}

// Keeps the password itself out of the listing.
const char* set_or_none(const std::string& pw) { return pw.empty() ? "none" : "set"; }

void list_nodes(const KvnhostContext& ctx) {
  std::map<int, std::string> room_names;
  for (const auto& r : hostkit_rooms(ctx.dir)) room_names[r.number] = r.record.name();
  std::map<int, std::vector<std::string>> waiting = hostkit_waiting_mail(ctx.dir);
  for (const auto& n : hostkit_nodes(ctx.dir)) {
    const NodeRecord& r = n.record;
    // A last call day of 0 stands for a node without a call.
    std::string last = r.last_call_day() ? format_date(r.last_call_day()) : "never";
    std::printf("%4d  %-20s %-20s flags %s  last call %s  speed %d\n", n.index, r.id().c_str(),
                r.name().c_str(), node_flag_list(r.flags()).c_str(), last.c_str(),
                speed_bps(r.speed()));
    std::string rooms;
    for (int i = 0; i < kSharedRooms; ++i) {
      // Generation 0 marks an unused entry. A used entry whose room number is not among the rooms
      // still prints, for example as "? (7, last 120)".
      if (r.room_gen(i) == 0) continue;
      auto it = room_names.find(r.room_number(i));
      rooms += (rooms.empty() ? "" : ", ") +
               (it != room_names.end() ? it->second : std::string("?")) + " (" +
               std::to_string(r.room_number(i)) + ", last " +
               std::to_string(r.room_lastmess(i)) + ")";
    }
    // The strings behind these c_str() pointers are temporaries that live until the end of the
    // whole statement, so they hold through the printf.
    std::printf("      dial %s  send pw %s  expect pw %s  options %u  rooms %s\n",
                r.dial_string().empty() ? "(from id)" : r.dial_string().c_str(),
                set_or_none(r.send_pw()), set_or_none(r.expect_pw()),
                static_cast<unsigned>(r.options()), rooms.empty() ? "-" : rooms.c_str());
    // For a node without mail, operator[] inserts an empty list and nothing is printed; this is
    // why the map cannot be const.
    for (const auto& line : waiting[n.index]) std::printf("      waiting: %s\n", line.c_str());
  }
}

}  // namespace

void register_node_commands(CLI::App& app, KvnhostContext& ctx) {
  CLI::App* node = app.add_subcommand("node", "Add and change nodes");
  node->require_subcommand(1);

  auto add_args = std::make_shared<NodeArgs>();
  CLI::App* add = node->add_subcommand("add", "Add a neighbouring node");
  add->add_option("ID", add_args->id, "Node id")->required();
  add->add_option("NAME", add_args->name, "Node name")->required();
  add_common_options(add, *add_args);
  for (size_t i = 0; i < kFlagCount; ++i) {
    if (kFlagNames[i].host_setting) {
      add->add_flag(std::string("--") + kFlagNames[i].name, add_args->set[i], kFlagNames[i].help);
    }
  }
  // The callback owns a share of the arguments and so keeps them alive after this function
  // returns. ctx is held by reference: it must outlive the parse, and its dir is read when the
  // command runs.
  add->callback([&ctx, add_args] { add_node(ctx, *add_args); });

  auto set_args = std::make_shared<NodeArgs>();
  CLI::App* set = node->add_subcommand("set", "Change a node");
  set->add_option("ID", set_args->id, "Node id")->required();
  set->add_option("--name", set_args->name, "New node name");
  add_common_options(set, *set_args);
  // Unlike add, set offers the pending-work flags too, each with a --clear- twin, so they can be
  // corrected by hand.
  for (size_t i = 0; i < kFlagCount; ++i) {
    std::string name = kFlagNames[i].name;
    set->add_flag("--" + name, set_args->set[i], kFlagNames[i].help);
    set->add_flag("--clear-" + name, set_args->clear[i], "Clear --" + name);
  }
  set->callback([&ctx, set_args, set] { set_node(ctx, *set_args, *set); });

  CLI::App* nodes = app.add_subcommand(
      "nodes", "List the nodes and the mail waiting for them (passwords show as set or none)");
  nodes->callback([&ctx] { list_nodes(ctx); });
}

}  // namespace kvn
