// Making a new host directory.
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/host.h"
#include "common/tables.h"
#include "rooms/vortex.h"
#include "tools/hostkit/hostkit.h"
#include "tools/hostkit/hostkit_io.h"

namespace kvn {
namespace {

using hostkit::join;

// Used as the directory to create and also stored in the net configuration, so both name the same
// place.
constexpr const char* kNetDir = "net/";

// Bytes in front of the first entry of each log; the files are made at full size from these and
// the entry sizes.
constexpr size_t kCallLogHeader = 6;
constexpr size_t kNetLogHeader = 2;

void write_new_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  // replace_file returns 0 on success and otherwise an error number. An empty vector is valid and
  // is how the node and vortex files are made.
  if (int err = replace_file(path, bytes.data(), bytes.size())) {
    throw HostKitError("cannot write " + path + ": " + std::strerror(err));
  }
}

// Runs before hostkit_init touches the disk, so a refused option leaves nothing behind.
void check_options(const HostOptions& o) {
  if (o.id.empty()) throw HostKitError("the node id must not be empty");
  if (o.name.empty()) throw HostKitError("the node name must not be empty");
  if (o.sysop.empty()) throw HostKitError("the sysop name must not be empty");
  // Peers keep our id and name in 20-byte fields, the user index keeps 20-byte names.
  hostkit_check_length("node id", o.id, 20);
  hostkit_check_length("node name", o.name, 20);
  hostkit_check_length("sysop name", o.sysop, UserName::kSize);
  hostkit_check_length("dsz path", o.dsz, PathRecord::kSize);
  hostkit_check_length("send template", o.zm_send_template, 64);
  hostkit_check_length("receive template", o.zm_receive_template, 64);
  if (o.msg_sectors == 0 || o.mail_sectors == 0) {
    throw HostKitError("a message base needs at least one sector");
  }
  // The table file's header words are 16 bits wide.
  if (o.maxrooms < 3 || o.maxrooms * RoomTabEntry::kSize > 0xFFFF) {
    throw HostKitError("maxrooms must be from 3 to 1927");
  }
  // At least one entry is needed for the sysop, who takes slot 0. The 13107 depends on the entry
  // size in the same way.
  if (o.maxlogtab < 1 || o.maxlogtab * LogTabEntry::kSize > 0xFFFF) {
    throw HostKitError("maxlogtab must be from 1 to 13107");
  }
  if (o.maxlogrec < 1) throw HostKitError("maxlogrec must be at least 1");
  if (o.calllog_enabled && o.calllog_slots == 0) {
    throw HostKitError("an enabled call log needs at least one slot");
  }
}

// The fixed rooms have generation 1, so the first room added later gets 2 from new_generation.
RoomRecord fixed_room(const char* name) {
  RoomRecord r;
  r.set_gen(1);
  r.set_name(name);
  r.set_flags(kRoomInUse);
  r.set_msg_count(RoomRecord::kMaxMsgs);
  return r;
}

// Fills the table globals for a new host; the caller's Workspace puts its own back afterwards.
void build_tables(const HostOptions& o, std::vector<RoomRecord>& rooms) {
  // Cleared first, so nothing of a host loaded earlier gets into the new files.
  tables_reset(default_host());
  default_host().cfg.set_calllog_slots(o.calllog_slots);
  default_host().cfg.set_node_name(o.name);
  default_host().cfg.set_node_id(o.id);
  default_host().cfg.set_sysop(o.sysop);
  default_host().cfg.set_flags(o.calllog_enabled ? 1 : 0);
  default_host().cfg.set_maxlogtab(o.maxlogtab);
  default_host().cfg.set_maxrooms(o.maxrooms);
  default_host().cfg.set_carrier_port(static_cast<int8_t>(o.comport));  // the carrier is tested on the data port
  default_host().modcfg.set_send_template(o.zm_send_template);
  default_host().modcfg.set_receive_template(o.zm_receive_template);
  default_host().netcfg.set_flags(o.node_table ? 1 : 0);
  // Matches the node file, which hostkit_init writes empty.
  default_host().netcfg.set_node_count(0);
  default_host().netcfg.set_net_dir(kNetDir);
  default_host().dsz_record.set(o.dsz);

  default_host().logtab.assign(o.maxlogtab, LogTabEntry{});
  // Each slot starts out with the record of its own index, but only slot 0, the sysop's, is marked
  // in use.
  for (size_t k = 0; k < default_host().logtab.size(); ++k) default_host().logtab[k].set_log_record(static_cast<uint16_t>(k));
  default_host().logtab[0].set_flags(1);
  default_host().user_names.assign(o.maxlogtab, UserName{});
  default_host().user_names[0].set_name(o.sysop);

  // rooms is also handed back to the caller, which writes it as the room file. Every slot gets a
  // record, used or not, so reading any room by number works later.
  rooms.assign(o.maxrooms, RoomRecord{});
  rooms[0] = fixed_room("Lobby");
  rooms[1] = fixed_room("Mail");
  rooms[2] = fixed_room("Aide");
  default_host().roomtab.assign(o.maxrooms, RoomTabEntry{});
  for (int i = 0; i < 3; ++i) default_host().roomtab[i] = hostkit::room_entry(rooms[i]);
}

template <typename Rec>
void append(std::vector<uint8_t>& out, const Rec& r) {
  out.insert(out.end(), r.data(), r.data() + Rec::kSize);
}

// Record 0 is the sysop's, as logtab[0] says, and the rest is zeros up to maxlogtab records. With
// 50 users that is one filled record and 49 blank ones.
std::vector<uint8_t> user_log_file(const HostOptions& o) {
  std::vector<uint8_t> out;
  out.reserve(o.maxlogtab * UserLogRecord::kSize);
  UserLogRecord sysop;
  sysop.set_name(o.sysop);
  sysop.set_flags(1);
  append(out, sysop);
  out.resize(o.maxlogtab * UserLogRecord::kSize, 0);
  return out;
}

void make_directory(const std::string& dir) {
  // With an error code, create_directories does not throw for a file system error, so the failure
  // can be reported as a HostKitError. A directory that already exists is no error.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw HostKitError("cannot make " + dir + ": " + ec.message());
}

}  // namespace

void make_message_file(const std::string& path, uint16_t sectors) {
  // The whole message area is allotted at once: the bytes before kAreaOffset, then all sectors,
  // zeroed.
  std::vector<uint8_t> bytes(kAreaOffset + kSectorSize * sectors, 0);
  MsgFileHeader h;
  h.set_sector_count(sectors);
  h.set_write_offset(0);
  h.set_write_sector(0);
  // Oldest 1 and newest 0 describe an empty base: newest - oldest + 1 is 0 messages.
  h.set_oldest_msg(1);
  h.set_newest_msg(0);
  std::memcpy(bytes.data(), h.data(), MsgFileHeader::kSize);
  write_new_file(path, bytes);
}

// The backslashes are doubled in the literals, so the file gets the two characters \r, not a
// carriage return.
std::string hostkit_netconfig_text(int16_t maxlogrec, uint8_t comport) {
  std::string t =
      "; Modem settings for the built-in virtual modem; a Hayes-style modem\n"
      "; understands the same words. Lines not starting with '#' are comments.\n"
      "#modem-reset \"ATZ\\r\"\n"
      "#reset-pause 5\n"
      "#modem-init \"ATE0V1S0=0\\r\"\n"
      "#init-pause 5\n"
      "#char-pause 0\n"
      "#modem-answer \"ATA\\r\"\n"
      "#modem-ring \"RING\"\n"
      "#dial-prefix \"ATDT\"\n"
      "#dial-suffix \"\\r\"\n"
      "#modem-max-baud 38400\n";
  // std::to_string turns the uint8_t into a number. Appending the value itself would add a single
  // character with that code.
  t += "#comport " + std::to_string(comport) + "\n";
  t += "#maxlogrec " + std::to_string(maxlogrec) + "\n";
  // Each speed gives one line, such as #result connect 2400 "CONNECT 2400".
  for (int speed : {300, 1200, 2400, 4800, 7200, 9600, 12000, 14400, 19200, 38400}) {
    t += "#result connect " + std::to_string(speed) + " \"CONNECT " + std::to_string(speed) +
         "\"\n";
  }
  t += "#result no-carrier \"NO CARRIER\"\n"
       "#result busy \"BUSY\"\n"
       "#result no-dialtone \"NO DIALTONE\"\n";
  return t;
}

void hostkit_init(const std::string& dir, const HostOptions& o) {
  check_options(o);
  // The table file is what marks a directory as a host. The test comes before anything is made, so
  // an existing host is not overwritten.
  if (file_exists(join(dir, kTableFile))) {
    throw HostKitError(dir + " already holds a host (" + kTableFile + ")");
  }
  make_directory(dir);
  make_directory(join(dir, kNetDir));
  make_directory(join(dir, kDownloadsDir));
  if (!make_private_directory(join(dir, kTableKeepDir))) {
    throw HostKitError("cannot make " + join(dir, kTableKeepDir) + ": " + std::strerror(errno));
  }

  std::vector<uint8_t> table, users;
  std::vector<RoomRecord> rooms;
  {
    // Both encodings must be done inside this block, while the new host's tables are in place.
    // Afterwards only the byte vectors and rooms are used.
    hostkit::Workspace ws;
    build_tables(o, rooms);
    table = encode_table_file(default_host());
    users = encode_user_file(default_host());
  }
  std::vector<uint8_t> room_file;
  room_file.reserve(rooms.size() * RoomRecord::kSize);
  for (const auto& r : rooms) append(room_file, r);

  make_message_file(join(dir, kMsgFile), o.msg_sectors);
  make_message_file(join(dir, kMailFile), o.mail_sectors);
  write_new_file(join(dir, kRoomFile), room_file);
  write_new_file(join(dir, kLogFile), user_log_file(o));
  write_new_file(join(dir, kNodeFile), {});
  write_new_file(join(dir, kVortexFile), {});
  if (o.calllog_enabled) {
    // The vector's bytes start as zeros, so the header and all slots are blank.
    write_new_file(join(dir, kCallLogFile),
                   std::vector<uint8_t>(kCallLogHeader + CallLogEntry::kSize * o.calllog_slots));
  }
  std::string net = join(dir, kNetDir);
  std::string conf = hostkit_netconfig_text(o.maxlogrec, o.comport);
  write_new_file(join(net, "netconfg.inp"), std::vector<uint8_t>(conf.begin(), conf.end()));
  // Sized from the same maxlogrec that is written to netconfg.inp, so the log and its
  // configuration agree.
  write_new_file(join(net, "netlog.sys"),
                 std::vector<uint8_t>(kNetLogHeader + NetLogRecord::kSize * o.maxlogrec));
  // Last, so that a directory whose making failed half-way is never taken for a host.
  write_new_file(join(dir, kUserFile), users);
  write_new_file(join(dir, kTableKeepFile), table);
  // This is the file the test at the start looks for. If an earlier write fails, hostkit_init can
  // be run on the directory again.
  write_new_file(join(dir, kTableFile), table);
}

}  // namespace kvn
