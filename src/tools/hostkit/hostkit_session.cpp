// Loading a host directory's tables for one host-kit call, and putting the caller's state back.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "common/host.h"
#include "common/program_end.h"
#include "common/tables.h"
#include "common/nodes.h"
#include "tools/hostkit/hostkit.h"
#include "tools/hostkit/hostkit_io.h"

namespace kvn {
namespace hostkit {

std::string join(const std::string& dir, const std::string& name) { return make_path(dir, name); }

void write_bytes_at(const std::string& path, uint64_t offset, const uint8_t* data, size_t n) {
  int fd = open_with_retries(path, OpenMode::update);
  if (fd < 0) throw HostKitError("cannot open " + path + ": " + std::strerror(errno));
  bool ok = write_exact_at(fd, offset, data, n) && commit_file(fd);
  close_file(fd);
  if (!ok) throw HostKitError("cannot write " + path);
}

void store_node(int index, const NodeRecord& r) {
  write_record(kNodeFile, static_cast<size_t>(index), r);
  if (index >= default_host().netcfg.node_count()) default_host().netcfg.set_node_count(static_cast<uint16_t>(index + 1));
  if (default_host().nettab.size() < default_host().netcfg.node_count()) default_host().nettab.resize(default_host().netcfg.node_count());
  refresh_netnode(default_host().nettab[static_cast<size_t>(index)], r);
}

RoomTabEntry room_entry(const RoomRecord& r) {
  RoomTabEntry e;
  e.set_gen((r.flags() & kRoomInUse) ? r.gen() : 0);
  e.set_name(r.name());
  e.set_flags(r.flags());
  uint32_t newest = 0;
  for (int i = 0; i < r.msg_count() && i < RoomRecord::kMaxMsgs; ++i) {
    newest = std::max(newest, r.msg(i).number);
  }
  e.set_newest(newest);
  e.set_byte144(r.byte144());
  e.set_byte145(r.byte145());
  e.set_high(r.high());
  return e;
}

void TableGlobals::take() {
  saved_cfg = default_host().cfg;
  saved_modcfg = default_host().modcfg;
  saved_netcfg = default_host().netcfg;
  saved_logtab = default_host().logtab;
  saved_roomtab = default_host().roomtab;
  saved_events = default_host().event_table;
  saved_nettab = default_host().nettab;
  saved_users = default_host().user_names;
  dsz = default_host().dsz_record;
  redir = default_host().redir_record;
  doorway = default_host().doorway_record;
  saved_msg_hdr = default_host().msgs.hdr;
  saved_mail_hdr = default_host().mail.hdr;
  saved_cur_room = default_host().cur_room;
  saved_roombuf = default_host().roombuf;
}

void TableGlobals::put_back() const {
  default_host().cfg = saved_cfg;
  default_host().modcfg = saved_modcfg;
  default_host().netcfg = saved_netcfg;
  default_host().logtab = saved_logtab;
  default_host().roomtab = saved_roomtab;
  default_host().event_table = saved_events;
  default_host().nettab = saved_nettab;
  default_host().user_names = saved_users;
  default_host().dsz_record = dsz;
  default_host().redir_record = redir;
  default_host().doorway_record = doorway;
  default_host().msgs.hdr = saved_msg_hdr;
  default_host().mail.hdr = saved_mail_hdr;
  default_host().cur_room = saved_cur_room;
  default_host().roombuf = saved_roombuf;
}

Workspace::Workspace() {
  std::error_code ec;
  old_dir_ = std::filesystem::current_path(ec);
  saved_.take();
}

Workspace::~Workspace() {
  saved_.put_back();
  std::error_code ec;
  if (!old_dir_.empty()) std::filesystem::current_path(old_dir_, ec);
}

void Workspace::enter(const std::string& dir) {
  std::error_code ec;
  std::filesystem::current_path(dir, ec);
  if (ec) throw HostKitError("cannot enter " + dir + ": " + ec.message());
}

void write_table_files() {
  std::vector<uint8_t> table = encode_table_file(default_host());
  // The copy kept first: a table file is never newer than the copy `kvnhost recover` would use.
  make_private_directory(kTableKeepDir);
  for (const char* name : {kTableKeepFile, kTableFile}) {
    if (int err = replace_file(name, table.data(), table.size())) {
      throw HostKitError(std::string("cannot write ") + name + ": " + std::strerror(err));
    }
  }
  std::vector<uint8_t> users = encode_user_file(default_host());
  if (int err = replace_file(kUserFile, users.data(), users.size())) {
    throw HostKitError(std::string("cannot write ") + kUserFile + ": " + std::strerror(err));
  }
}

}  // namespace hostkit

namespace {

using hostkit::join;

[[noreturn]] void not_host(const std::string& dir, const std::string& why) {
  throw HostKitError(dir + " is not a host directory: " + why);
}

long long size_of(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? -1 : static_cast<long long>(n);
}

// The table file's bytes (its runner marker must survive the load), and the data files the tables
// do not name; the loader checks the rest and its refusal becomes the error the caller reports.
std::vector<uint8_t> read_table_file(const std::string& dir, const char* name = kTableFile) {
  std::vector<uint8_t> t;
  std::string table = join(dir, name);
  if (!read_whole_file(table, t) || t.size() <= 12) {
    not_host(dir, std::string("no readable ") + kTableFile +
                      " (the networker deletes it while it runs; after a crash or a kill, "
                      "`kvnhost recover` rebuilds it)");
  }
  for (const char* name : {kRoomFile, kNodeFile, kLogFile}) {
    if (size_of(join(dir, name)) < 0) not_host(dir, std::string(name) + " is missing");
  }
  return t;
}

void load_or_refuse(const std::string& dir, const char* name = kTableFile) {
  try {
    load_tables(default_host(), false, name);
  } catch (const ProgramEnd& end) {
    std::string why = end.text;
    while (!why.empty() && why.back() == '\n') why.pop_back();
    not_host(dir, "its tables do not load (" + why + ")");
  }
}

// A look (no write back) while a networker runs and holds the table file: the copy it keeps of
// the table it loaded, with the data files read as they are now.
bool networker_holds_table(const std::string& dir) {
  return !file_exists(join(dir, kTableFile)) && file_exists(join(dir, kTableKeepFile));
}

void with_tables(const std::string& dir, bool write_back, const std::function<void()>& work) {
  const char* name = !write_back && networker_holds_table(dir) ? kTableKeepFile : kTableFile;
  std::vector<uint8_t> table = read_table_file(dir, name);
  hostkit::Workspace ws;
  ws.enter(dir);
  tables_reset(default_host());
  // load_tables keeps the runner marker it finds in memory; here it must survive from the file.
  default_host().cfg.set_runner_marker(table[12]);
  load_or_refuse(dir, name);
  if (name != kTableFile && !write_locked_elsewhere(net_path(default_host(), "netlog.sys"))) {
    // No networker runs: a crash or a kill left the copy; the host must be recovered first.
    tables_reset(default_host());
    read_table_file(dir);
  }
  work();
  if (write_back) hostkit::write_table_files();
}

}  // namespace

void hostkit_edit(const std::string& dir, const std::function<void()>& work) {
  with_tables(dir, true, work);
}

void hostkit_view(const std::string& dir, const std::function<void()>& work) {
  with_tables(dir, false, work);
}

void hostkit_check_length(const std::string& what, const std::string& value, size_t width) {
  // A line end or an escape sequence in a name would break every list and message that shows it.
  for (unsigned char c : value) {
    if (c < 32 || c == 127) {
      char code[8];
      std::snprintf(code, sizeof code, "0x%02x", c);
      throw HostKitError(what + " holds the control byte " + code);
    }
  }
  if (value.size() > width - 1) {
    throw HostKitError(what + " \"" + value + "\" is too long (at most " +
                       std::to_string(width - 1) + " characters)");
  }
}

}  // namespace kvn
