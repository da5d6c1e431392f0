// Loading and writing back the host's table file and user-name file.
#include "common/tables.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "common/hostfiles.h"
#include "common/netlog.h"
#include "common/timekeeping.h"
#include "platform/platform.h"

namespace kvn {

ConfigRecord cfg;
ModemConfigRecord modcfg;
NetBlock netcfg;
std::vector<LogTabEntry> logtab;
std::vector<RoomTabEntry> roomtab;
std::vector<uint8_t> event_table;
std::vector<NetNode> nettab;
std::vector<UserName> user_names;
PathRecord dsz_record, redir_record, doorway_record;
MsgFileHeader msg_hdr, mail_hdr;
int cur_room = 0;
RoomRecord roombuf;

namespace {

constexpr uint16_t kCfgSize = 854;
constexpr uint16_t kModcfgSize = 1493;
constexpr uint16_t kNetcfgSize = 128;

// The table file being loaded; closed and deleted by a fatal error.
int table_fd = -1;
// The loaded table file lies in kTableKeepFile and nothing has changed since.
bool table_set_aside = false;

[[noreturn]] void table_fatal(const char* message) {
  close_file(table_fd);
  table_fd = -1;
  throw ProgramEnd(EndReason::table_refused, 2, 0, message);
}

// Reads the table file's sections in order; a section that is not all there fails with its text.
struct TableReader {
  const std::vector<uint8_t>& bytes;
  size_t at = 0;
  const char* failure = nullptr;
  bool take(uint8_t* out, size_t n, const char* fail) {
    if (failure) return false;
    if (n == 0) return true;
    if (bytes.size() - at < n) {
      failure = fail;
      return false;
    }
    std::memcpy(out, bytes.data() + at, n);
    at += n;
    return true;
  }
  template <typename Rec>
  bool record(Rec& r, const char* fail) { return take(r.data(), Rec::kSize, fail); }
  template <typename Rec>
  bool records(std::vector<Rec>& v, size_t count, const char* fail) {
    v.assign(count, Rec{});
    for (auto& r : v) {
      if (!record(r, fail)) return false;
    }
    return true;
  }
};

template <typename Rec>
void read_record(Rec& r, const char* fail) {
  if (read_some(table_fd, r.data(), Rec::kSize) != static_cast<long>(Rec::kSize)) table_fatal(fail);
}

template <typename Rec>
void read_records(std::vector<Rec>& v, size_t count, const char* fail) {
  v.assign(count, Rec{});
  for (auto& r : v) read_record(r, fail);
}

bool nodes_in_table() { return netcfg.has_node_table() && netcfg.node_count() != 0; }

void read_file_header(const char* name, MsgFileHeader& hdr, const char* missing,
                      const char* short_read) {
  int fd = open_with_retries(name, OpenMode::read);
  if (fd < 0) table_fatal(missing);
  bool ok = read_some(fd, hdr.data(), MsgFileHeader::kSize) == MsgFileHeader::kSize;
  close_file(fd);
  if (!ok) table_fatal(short_read);
}

void read_user_names() {
  int fd = open_with_retries(kUserFile, OpenMode::read);
  if (fd < 0) table_fatal("no user idx\n");
  table_fd = fd;
  read_records(user_names, cfg.maxlogtab(), "name ld");
  close_file(table_fd);
}

template <typename Rec>
void append(std::vector<uint8_t>& out, const Rec& r) {
  out.insert(out.end(), r.data(), r.data() + Rec::kSize);
}

void append16(std::vector<uint8_t>& out, unsigned v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

}  // namespace

void tables_reset() {
  table_set_aside = false;
  cfg.clear();
  modcfg.clear();
  netcfg.clear();
  logtab.clear();
  roomtab.clear();
  event_table.clear();
  nettab.clear();
  user_names.clear();
  dsz_record.clear();
  redir_record.clear();
  doorway_record.clear();
  msg_hdr.clear();
  mail_hdr.clear();
  cur_room = 0;
  roombuf.clear();
}

const char* decode_table_file(const std::vector<uint8_t>& bytes) {
  TableReader in{bytes};
  uint8_t hdr[12];
  if (!in.take(hdr, sizeof hdr, "old table")) return in.failure;
  auto word = [&](int i) { return get16(hdr + 2 * i); };
  if (word(0) != kCfgSize || word(1) != kModcfgSize) return "old table";
  if (!in.record(cfg, "cfg ld") || !in.record(modcfg, "modcfg ld")) return in.failure;
  if (word(5) != kNetcfgSize || !in.record(netcfg, "old table")) return "old table";
  // Compared in full width: a size that does not fit the 16-bit word is refused, never taken
  // wrapped, so the tables read always hold maxrooms and maxlogtab entries.
  if (word(2) != cfg.maxrooms() * RoomTabEntry::kSize ||
      word(3) != cfg.maxlogtab() * LogTabEntry::kSize || word(4) != cfg.event_count() * 4u) {
    return "old table";
  }
  in.records(logtab, cfg.maxlogtab(), "logtab ld");
  in.records(roomtab, cfg.maxrooms(), "roomtab ld");
  event_table.assign(word(4), 0);
  in.take(event_table.data(), event_table.size(), "event ld");
  // Without a node table in the file the count still tells the other parts how many nodes there
  // are; give them zeroed (not in use) summaries so no lookup reads past the table.
  if (nodes_in_table()) {
    in.records(nettab, netcfg.node_count(), "nettab ld");
  } else {
    nettab.assign(netcfg.node_count(), NetNode{});
  }
  in.record(dsz_record, "dsz ld");
  in.record(redir_record, "redir ld");
  in.record(doorway_record, "doorway ld");
  return in.failure;
}

bool load_tables(bool delete_after, const char* name) {
  table_fd = open_with_retries(name, OpenMode::read);
  if (table_fd < 0) table_fatal("no table\n");
  std::vector<uint8_t> bytes;
  long long size = file_size(table_fd);
  bytes.resize(size > 0 ? static_cast<size_t>(size) : 0);
  long got = bytes.empty() ? 0 : read_some(table_fd, bytes.data(), bytes.size());
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  uint8_t marker = cfg.runner_marker();  // the byte in the file is the last runner's, not ours
  if (const char* failure = decode_table_file(bytes)) table_fatal(failure);
  cfg.set_runner_marker(marker);
  close_file(table_fd);
  if (delete_after) {
    table_set_aside = make_private_directory(kTableKeepDir) && rename_file(kTableFile, kTableKeepFile);
    if (!table_set_aside) remove_file(kTableFile);
  }

  read_user_names();
  read_file_header(kMsgFile, msg_hdr, "No krvnmsg.sys?", "msg header ld");
  read_file_header(kMailFile, mail_hdr, "No krvnmail.sys?", "mail header ld");
  return true;
}

void restore_loaded_table() {
  if (table_set_aside && !file_exists(kTableFile)) rename_file(kTableKeepFile, kTableFile);
  table_set_aside = false;
}

void loaded_table_in_use() { table_set_aside = false; }

std::vector<uint8_t> encode_table_file() {
  std::vector<uint8_t> out;
  append16(out, kCfgSize);
  append16(out, kModcfgSize);
  append16(out, cfg.maxrooms() * RoomTabEntry::kSize);
  append16(out, cfg.maxlogtab() * LogTabEntry::kSize);
  append16(out, cfg.event_count() * 4u);
  append16(out, kNetcfgSize);
  append(out, cfg);
  append(out, modcfg);
  append(out, netcfg);
  // The header promises exactly maxlogtab and maxrooms entries: write that many.
  logtab.resize(cfg.maxlogtab());
  roomtab.resize(cfg.maxrooms());
  for (const auto& e : logtab) append(out, e);
  for (const auto& e : roomtab) append(out, e);
  event_table.resize(cfg.event_count() * 4u);
  out.insert(out.end(), event_table.begin(), event_table.end());
  if (nodes_in_table()) {
    nettab.resize(netcfg.node_count());
    for (const auto& n : nettab) append(out, n);
  }
  append(out, dsz_record);
  append(out, redir_record);
  append(out, doorway_record);
  return out;
}

std::vector<uint8_t> encode_user_file() {
  std::vector<uint8_t> out;
  user_names.resize(cfg.maxlogtab());
  for (const auto& u : user_names) append(out, u);
  return out;
}

bool save_tables(bool free_after) {
  std::vector<uint8_t> table = encode_table_file();
  if (int err = replace_file(kTableFile, table.data(), table.size())) {
    say_error("Can't make %s (%s)\n", kTableFile, error_text(err).c_str());
    // A rename needs no free space: the host and the next run start from the table as loaded.
    if (file_exists(kTableFile)) {
      netlog_event(kEvText, "Can't make %s (%d): the old one stays", kTableFile, err);
    } else if (rename_file(kTableKeepFile, kTableFile)) {
      netlog_event(kEvText, "Can't make %s (%d): put back as loaded", kTableFile, err);
      say_error("%s put back as it was loaded: this run's table changes are lost\n", kTableFile);
    } else {
      netlog_event(kEvText, "Can't make %s (%d): none left!", kTableFile, err);
    }
    return false;
  }
  std::vector<uint8_t> users = encode_user_file();
  if (int err = replace_file(kUserFile, users.data(), users.size())) {
    say_error("Can't make %s (%s)\n", kUserFile, error_text(err).c_str());
    return false;
  }
  if (free_after) {
    nettab.clear();
    user_names.clear();
    event_table.clear();
    roomtab.clear();
    logtab.clear();
  }
  return true;
}

void read_room(int n) {
  cur_room = n;
  if (n < 0 || !read_exact_at(host_files.room, static_cast<uint64_t>(n) * RoomRecord::kSize,
                              roombuf.data(), RoomRecord::kSize)) {
    crash(0x300);
  }
}

void room_buf_misnamed(const char* room, unsigned code) {
  std::string path;
  int fd = create_dated_file(path);
  if (fd >= 0) {
    char line[128];
    int n = snprintf(line, sizeof line, "roombuf.name[%s]=%s=!\n", room, roombuf.name().c_str());
    if (n > 0) write_all(fd, line, std::min(static_cast<size_t>(n), sizeof line - 1));
    close_file(fd);
  }
  crash(code);
}

std::string make_path(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/' || dir.back() == '\\') return dir + name;
  return dir + "/" + name;
}

std::string net_path(const std::string& name) { return make_path(netcfg.net_dir(), name); }

}  // namespace kvn
