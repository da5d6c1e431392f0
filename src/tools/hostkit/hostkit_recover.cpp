// Rebuilding a host's table file after a crash, as the host does when it finds none.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "common/host.h"
#include "common/netconfig.h"
#include "common/program_end.h"
#include "common/tables.h"
#include "msgbase/verify.h"
#include "common/nodes.h"
#include "tools/hostkit/hostkit.h"
#include "tools/hostkit/hostkit_io.h"

namespace kvn {
namespace {

using Linked = std::set<std::pair<uint32_t, uint16_t>>;

constexpr const char* kNetDir = "net/";
constexpr long long kCallLogHeader = 6;

// Gives -1 when the file cannot be opened, so an empty file (0) still counts as present.
long long size_of(const char* name) {
  int fd = open_with_retries(name, OpenMode::read);
  if (fd < 0) return -1;
  long long n = file_size(fd);
  close_file(fd);
  return n;
}

// A file that cannot be read gives an empty list, and a partial record at the end is left out.
template <typename Rec>
std::vector<Rec> read_all(const char* name) {
  std::vector<uint8_t> bytes;
  std::vector<Rec> out;
  if (!read_whole_file(name, bytes)) return out;
  out.resize(bytes.size() / Rec::kSize);
  for (size_t i = 0; i < out.size(); ++i) {
    std::memcpy(out[i].data(), bytes.data() + i * Rec::kSize, Rec::kSize);
  }
  return out;
}

// Decoding fills the host's tables as it checks the bytes, so this must run inside a Workspace. A
// null result from the decoder means success.
bool table_file_loads() {
  std::vector<uint8_t> bytes;
  return read_whole_file(kTableFile, bytes) && decode_table_file(default_host(), bytes) == nullptr;
}

// The copy the networker or the kit kept, from where no received file can land; a host last run
// by a networker that kept it as krvntabl.bak has only that. The name of the copy used, or null.
const char* kept_table_loads() {
  for (const char* name : {kTableKeepFile, kOldTableKeepFile}) {
    std::vector<uint8_t> bytes;
    // Each try starts from reset tables, so nothing of a copy that failed to decode mixes with the
    // next one. The reset after the loop does the same for default_configuration, which sets only
    // some of the fields.
    tables_reset(default_host());
    if (read_whole_file(name, bytes) && decode_table_file(default_host(), bytes) == nullptr) return name;
  }
  tables_reset(default_host());
  return nullptr;
}

// The #comport of netconfg.inp, read without any of the reader's ways out.
uint8_t configured_port() {
  std::vector<uint8_t> text;
  if (!read_whole_file(make_path(kNetDir, "netconfg.inp"), text)) return 0;
  NetconfigHooks quiet;
  quiet.log_errors = false;
  quiet.on_config_error = [] {};
  // The hooks belong to the shared host, so they are set back to the defaults after the parse,
  // also when it ended in ProgramEnd.
  set_netconfig_hooks(default_host(), quiet);
  netconfig_reset(default_host());
  try {
    parse_netconfig(default_host(), std::string(text.begin(), text.end()));
  } catch (const ProgramEnd&) {
    // A modem speed below every table speed: the port read so far stands.
  }
  set_netconfig_hooks(default_host(), NetconfigHooks{});
  // Copied out before the reset below clears the parsed configuration.
  uint8_t port = default_host().netconfig.comport;
  netconfig_reset(default_host());
  return port;
}

// What no data file holds, as a new host would have it.
void default_configuration(const RecoverOptions& o, const std::vector<UserLogRecord>& log) {
  // The id and name are asked for only here, so a host with a kept copy recovers without them.
  if (o.id.empty() || o.name.empty()) {
    throw HostKitError(std::string("no copy of the table was kept (") + kTableKeepFile +
                       "): give the own node id and name (--id, --name)");
  }
  // A width of 20 allows at most 19 characters.
  hostkit_check_length("node id", o.id, 20);
  hostkit_check_length("node name", o.name, 20);
  default_host().cfg.set_node_id(o.id);
  default_host().cfg.set_node_name(o.name);
  default_host().cfg.set_sysop(log.empty() ? "Sysop" : log[0].name());
  long long users = size_of(kUserFile) / static_cast<long long>(UserName::kSize);
  // A missing or empty user file gives no usable count, so the number of log records stands in for
  // it.
  if (users <= 0) users = static_cast<long long>(log.size());
  default_host().cfg.set_maxlogtab(static_cast<uint16_t>(users));
  long long calllog = size_of(kCallLogFile);
  // Call logging is switched on only if the file holds at least its 6-byte header. The slots are
  // the whole entries after it, so a file of exactly 6 bytes gives 0 slots.
  if (calllog >= kCallLogHeader) {
    default_host().cfg.set_flags(1);
    default_host().cfg.set_calllog_slots(static_cast<uint16_t>((calllog - kCallLogHeader) / CallLogEntry::kSize));
  }
  uint8_t port = configured_port();
  default_host().cfg.set_carrier_port(static_cast<int8_t>(port));
  default_host().netcfg.set_flags(1);
  default_host().netcfg.set_net_dir(kNetDir);
  default_host().logtab.assign(default_host().cfg.maxlogtab(), LogTabEntry{});
  for (size_t k = 0; k < default_host().logtab.size(); ++k) {
    // Slot k points at log record k. Slots past the end of the log, or whose record is not in use,
    // get flags 0.
    default_host().logtab[k].set_log_record(static_cast<uint16_t>(k));
    default_host().logtab[k].set_flags(k < log.size() && log[k].in_use() ? 1 : 0);
  }
}

// The table file is also absent while a networker runs, so its absence alone does not prove a
// crash; the lock on the net log tells the two apart.
void refuse_while_a_networker_runs(const std::string& dir) {
  int fd = open_with_retries(make_path(default_host().netcfg.net_dir(), "netlog.sys"), OpenMode::update);
  // A net log that cannot be opened is taken to mean that no networker is running.
  if (fd < 0) return;
  bool free = lock_range(fd, 0, 0);
  // The lock is only a probe and is given up at once.
  if (free) unlock_range(fd, 0, 0);
  close_file(fd);
  if (!free) {
    throw HostKitError("a networker is running in " + dir + " (it holds its net log): stop it first");
  }
}

// `linked` holds the (number, sector) pairs that rooms or mailboxes point to in this file. The
// lines returned go into the report of hostkit_recover.
std::vector<std::string> repair_base(const char* name, const Linked& linked) {
  int fd = open_with_retries(name, OpenMode::update);
  if (fd < 0) throw HostKitError(std::string("cannot open ") + name + ": " + std::strerror(errno));
  std::vector<std::string> done = repair_message_file(fd, name, linked);
  close_file(fd);
  return done;
}

}  // namespace

std::vector<std::string> hostkit_recover(const std::string& dir, const RecoverOptions& o) {
  // The rebuilt tables live in the shared host only during this call; the caller's tables and
  // directory come back on return or throw.
  hostkit::Workspace ws;
  ws.enter(dir);
  for (const char* name : {kRoomFile, kLogFile, kNodeFile, kMsgFile, kMailFile}) {
    if (size_of(name) < 0) {
      throw HostKitError(dir + " is not a host directory: " + name + " is missing");
    }
  }
  if (table_file_loads()) return {std::string(kTableFile) + " is in place: nothing to recover"};

  std::vector<std::string> done;
  std::vector<UserLogRecord> log = read_all<UserLogRecord>(kLogFile);
  std::vector<RoomRecord> rooms = read_all<RoomRecord>(kRoomFile);
  std::vector<NodeRecord> nodes = read_all<NodeRecord>(kNodeFile);
  const char* kept = kept_table_loads();
  if (kept) {
    done.push_back(std::string("configuration from ") + kept);
  } else {
    default_configuration(o, log);
    // Set only for a new configuration; a kept copy brings its own room limit.
    default_host().cfg.set_maxrooms(static_cast<uint16_t>(rooms.size()));
    done.push_back("configuration made new for " + o.name + " (" + o.id + ")");
  }
  // The net directory comes from the configuration, so this cannot run before one is in place. Up
  // to here files have only been read, so a refusal leaves the host as it was.
  refuse_while_a_networker_runs(dir);

  default_host().roomtab.assign(default_host().cfg.maxrooms(), RoomTabEntry{});
  // The configured limit sets the table size. With a limit of 10 and 8 room records, entries 8 and
  // 9 stay blank; records beyond the limit get no entry.
  for (size_t n = 0; n < default_host().roomtab.size() && n < rooms.size(); ++n) {
    default_host().roomtab[n] = hostkit::room_entry(rooms[n]);
  }
  default_host().user_names = read_all<UserName>(kUserFile);
  // A list too short for the user slots is discarded whole and built again from the log. With 50
  // slots and 40 names, all 50 are refilled, those past the log staying blank.
  if (default_host().user_names.size() < default_host().cfg.maxlogtab()) {
    default_host().user_names.assign(default_host().cfg.maxlogtab(), UserName{});
    for (size_t k = 0; k < default_host().user_names.size() && k < log.size(); ++k) {
      default_host().user_names[k].set_name(log[k].name());
    }
    done.push_back(std::string("user names from ") + kLogFile);
  }
  // The node count follows the records in the node file, even where a kept copy says otherwise,
  // and every summary is made afresh from its record.
  default_host().netcfg.set_node_count(static_cast<uint16_t>(nodes.size()));
  default_host().nettab.assign(nodes.size(), NetNode{});
  for (size_t i = 0; i < nodes.size(); ++i) refresh_netnode(default_host().nettab[i], nodes[i]);

  Linked in_rooms, in_mailboxes;
  for (size_t n = 0; n < rooms.size(); ++n) {
    if (n == 1) continue;  // the Mail room lists nothing; mail is in the mailboxes
    // The stored count is capped at the slots a record has, so a damaged one cannot lead the loop
    // past its end.
    int count = std::min<int>(rooms[n].msg_count(), RoomRecord::kMaxMsgs);
    for (int i = 0; i < count; ++i) in_rooms.insert({rooms[n].msg(i).number, rooms[n].msg(i).sector});
  }
  for (const UserLogRecord& u : log) {
    for (int i = 0; i < UserLogRecord::kMailboxSlots; ++i) {
      in_mailboxes.insert({u.mail_number(i), u.mail_sector(i)});
    }
  }
  // Room links go with the message file and mailbox links with the mail file; the pairs mean
  // nothing in the other one.
  for (const auto& line : repair_base(kMsgFile, in_rooms)) done.push_back(line);
  for (const auto& line : repair_base(kMailFile, in_mailboxes)) done.push_back(line);

  // The table file comes last. If a repair throws, there is still no table that loads, so the next
  // run does the recovery again instead of reporting nothing to do.
  hostkit::write_table_files();
  done.push_back(std::string(kTableFile) + " rebuilt: " + std::to_string(default_host().cfg.maxrooms()) +
                 " rooms, " + std::to_string(default_host().cfg.maxlogtab()) + " user slots, " +
                 std::to_string(nodes.size()) + " nodes");
  return done;
}

}  // namespace kvn
