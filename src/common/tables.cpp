// Loading and writing back the host's table file and user-name file.
#include "common/tables.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "common/host.h"
#include "common/hostfiles.h"
#include "common/netlog.h"
#include "common/timekeeping.h"
#include "platform/platform.h"

namespace kvn {

namespace {

// Converts the host's tables between their packed file bytes and the records in Host. A load reads
// the whole table file into memory, decodes it section by section, then reads the user names and
// the two message file headers; a save encodes the same sections in the same order and replaces
// both files. The counts in cfg and netcfg size the later sections, so those records must be
// decoded first. During a load host.table_fd holds the open descriptor for the failure path to
// close, and host.table_set_aside tells whether the loaded file was moved away and may still be
// put back.
constexpr uint16_t kCfgSize = 854;
constexpr uint16_t kModcfgSize = 1493;
constexpr uint16_t kNetcfgSize = 128;

// Leaves by exception, so no caller goes on with half-filled tables.
[[noreturn]] void table_fatal(Host& host, const char* message) {
  close_file(host.table_fd);
  host.table_fd = -1;
  throw ProgramEnd(EndReason::table_refused, 2, 0, message);
}

// Reads the table file's sections in order; a section that is not all there fails with its text.
struct TableReader {
  // Only a reference: the bytes must outlive the reader.
  const std::vector<uint8_t>& bytes;
  size_t at = 0;
  const char* failure = nullptr;
  bool take(uint8_t* out, size_t n, const char* fail) {
    // The first failure sticks and turns every later take into a no-op, so the text reported is
    // that of the first missing section.
    if (failure) return false;
    // Must come before the copy: an empty vector's data() may be null, which memcpy does not allow
    // even for zero bytes.
    if (n == 0) return true;
    // at never passes bytes.size(), so the subtraction cannot wrap. With 100 bytes and at = 90, a
    // request for 12 fails because 10 < 12, and at stays 90.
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
    // Sized before reading, so after a failure the vector still has count entries, the unread ones
    // as Rec{}.
    v.assign(count, Rec{});
    for (auto& r : v) {
      if (!record(r, fail)) return false;
    }
    return true;
  }
};

template <typename Rec>
void read_record(Host& host, Rec& r, const char* fail) {
  if (read_some(host.table_fd, r.data(), Rec::kSize) != static_cast<long>(Rec::kSize)) table_fatal(host, fail);
}

template <typename Rec>
void read_records(Host& host, std::vector<Rec>& v, size_t count, const char* fail) {
  v.assign(count, Rec{});
  for (auto& r : v) read_record(host, r, fail);
}

// Decoding and encoding both ask this, so they agree on whether the file has a nettab section.
bool nodes_in_table(Host& host) { return host.netcfg.has_node_table() && host.netcfg.node_count() != 0; }

void read_file_header(Host& host, const char* name, MsgFileHeader& hdr, const char* missing,
                      const char* short_read) {
  int fd = open_with_retries(host_path(host, name), OpenMode::read);
  if (fd < 0) table_fatal(host, missing);
  bool ok = read_some(fd, hdr.data(), MsgFileHeader::kSize) == MsgFileHeader::kSize;
  // Closed before either outcome is acted on, because table_fatal closes only host.table_fd, not
  // this local descriptor.
  close_file(fd);
  if (!ok) table_fatal(host, short_read);
}

void read_user_names(Host& host) {
  int fd = open_with_retries(host_path(host, kUserFile), OpenMode::read);
  if (fd < 0) table_fatal(host, "no user idx\n");
  // Handed to host.table_fd so that table_fatal closes it when a name comes up short.
  host.table_fd = fd;
  read_records(host, host.user_names, host.cfg.maxlogtab(), "name ld");
  close_file(host.table_fd);
}

template <typename Rec>
void append(std::vector<uint8_t>& out, const Rec& r) {
  out.insert(out.end(), r.data(), r.data() + Rec::kSize);
}

// Low byte first: 854 (0x0356) is written as 56 03.
void append16(std::vector<uint8_t>& out, unsigned v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

}  // namespace

void tables_reset(Host& host) {
  host.table_set_aside = false;
  host.cfg.clear();
  host.modcfg.clear();
  host.netcfg.clear();
  host.logtab.clear();
  host.roomtab.clear();
  host.event_table.clear();
  host.nettab.clear();
  host.user_names.clear();
  host.dsz_record.clear();
  host.redir_record.clear();
  host.doorway_record.clear();
  host.msgs.hdr.clear();
  host.mail.hdr.clear();
  host.cur_room = 0;
  host.roombuf.clear();
}

// Decodes straight into host, so a failure can leave some tables new and others as they were.
const char* decode_table_file(Host& host, const std::vector<uint8_t>& bytes) {
  TableReader in{bytes};
  uint8_t hdr[12];
  if (!in.take(hdr, sizeof hdr, "old table")) return in.failure;
  auto word = [&](int i) { return get16(hdr + 2 * i); };
  // Checked before any record is read: with other record sizes every later section would start at
  // the wrong offset.
  if (word(0) != kCfgSize || word(1) != kModcfgSize) return "old table";
  if (!in.record(host.cfg, "cfg ld") || !in.record(host.modcfg, "modcfg ld")) return in.failure;
  if (word(5) != kNetcfgSize || !in.record(host.netcfg, "old table")) return "old table";
  // Compared in full width: a size that does not fit the 16-bit word is refused, never taken
  // wrapped, so the tables read always hold maxrooms and maxlogtab entries.
  if (word(2) != host.cfg.maxrooms() * RoomTabEntry::kSize ||
      word(3) != host.cfg.maxlogtab() * LogTabEntry::kSize || word(4) != host.cfg.event_count() * 4u) {
    return "old table";
  }
  // Results are not checked one by one from here on; the reader keeps the first failure and the
  // last line returns it.
  in.records(host.logtab, host.cfg.maxlogtab(), "logtab ld");
  in.records(host.roomtab, host.cfg.maxrooms(), "roomtab ld");
  host.event_table.assign(word(4), 0);
  in.take(host.event_table.data(), host.event_table.size(), "event ld");
  // Without a node table in the file the count still tells the other parts how many nodes there
  // are; give them zeroed (not in use) summaries so no lookup reads past the table.
  if (nodes_in_table(host)) {
    in.records(host.nettab, host.netcfg.node_count(), "nettab ld");
  } else {
    host.nettab.assign(host.netcfg.node_count(), NetNode{});
  }
  in.record(host.dsz_record, "dsz ld");
  in.record(host.redir_record, "redir ld");
  in.record(host.doorway_record, "doorway ld");
  return in.failure;
}

bool load_tables(Host& host, bool delete_after, const char* name) {
  host.table_fd = open_with_retries(host_path(host, name), OpenMode::read);
  if (host.table_fd < 0) table_fatal(host, "no table\n");
  std::vector<uint8_t> bytes;
  long long size = file_size(host.table_fd);
  // An empty file or a failed size query gives no bytes, which decoding refuses as "old table".
  bytes.resize(size > 0 ? static_cast<size_t>(size) : 0);
  long got = bytes.empty() ? 0 : read_some(host.table_fd, bytes.data(), bytes.size());
  // Cut to what was really read, so a short read is reported as the section it breaks off in.
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  uint8_t marker = host.cfg.runner_marker();  // the byte in the file is the last runner's, not ours
  if (const char* failure = decode_table_file(host, bytes)) table_fatal(host, failure);
  // Decoding overwrote all of cfg, which is why the marker was fetched beforehand and is put back
  // here.
  host.cfg.set_runner_marker(marker);
  close_file(host.table_fd);
  if (delete_after) {
    std::string table = host_path(host, kTableFile);
    // The rename is tried only once the directory is there, and the flag is set only if both steps
    // worked.
    host.table_set_aside = make_private_directory(host_path(host, kTableKeepDir)) &&
                           rename_file(table, host_path(host, kTableKeepFile));
    if (!host.table_set_aside) remove_file(table);
  }

  // Needs the decoded cfg, since maxlogtab gives the number of names.
  read_user_names(host);
  read_file_header(host, kMsgFile, host.msgs.hdr, "No krvnmsg.sys?", "msg header ld");
  read_file_header(host, kMailFile, host.mail.hdr, "No krvnmail.sys?", "mail header ld");
  return true;
}

void restore_loaded_table(Host& host) {
  std::string table = host_path(host, kTableFile);
  // A table file already present under its own name is never replaced by the kept copy.
  if (host.table_set_aside && !file_exists(table)) rename_file(host_path(host, kTableKeepFile), table);
  host.table_set_aside = false;
}

// Only forgets the flag; the kept copy stays on disk, where save_tables can still fall back on it.
void loaded_table_in_use(Host& host) { host.table_set_aside = false; }

std::vector<uint8_t> encode_table_file(Host& host) {
  std::vector<uint8_t> out;
  append16(out, kCfgSize);
  append16(out, kModcfgSize);
  // With 64 rooms of 34 bytes the word is 2176; decode_table_file works out the same product from
  // cfg and refuses any other value.
  append16(out, host.cfg.maxrooms() * RoomTabEntry::kSize);
  append16(out, host.cfg.maxlogtab() * LogTabEntry::kSize);
  append16(out, host.cfg.event_count() * 4u);
  append16(out, kNetcfgSize);
  append(out, host.cfg);
  append(out, host.modcfg);
  append(out, host.netcfg);
  // The header promises exactly maxlogtab and maxrooms entries: write that many.
  host.logtab.resize(host.cfg.maxlogtab());
  host.roomtab.resize(host.cfg.maxrooms());
  for (const auto& e : host.logtab) append(out, e);
  for (const auto& e : host.roomtab) append(out, e);
  // Pads with zero bytes or cuts, so the section has the length its header word gives.
  host.event_table.resize(host.cfg.event_count() * 4u);
  out.insert(out.end(), host.event_table.begin(), host.event_table.end());
  if (nodes_in_table(host)) {
    host.nettab.resize(host.netcfg.node_count());
    for (const auto& n : host.nettab) append(out, n);
  }
  append(out, host.dsz_record);
  append(out, host.redir_record);
  append(out, host.doorway_record);
  return out;
}

std::vector<uint8_t> encode_user_file(Host& host) {
  std::vector<uint8_t> out;
  host.user_names.resize(host.cfg.maxlogtab());
  for (const auto& u : host.user_names) append(out, u);
  return out;
}

bool save_tables(Host& host, bool free_after) {
  std::vector<uint8_t> table = encode_table_file(host);
  std::string table_path = host_path(host, kTableFile);
  if (int err = replace_file(table_path, table.data(), table.size())) {
    say_error("Can't make %s (%s)\n", kTableFile, error_text(err).c_str());
    // A rename needs no free space: the host and the next run start from the table as loaded.
    if (file_exists(table_path)) {
      netlog_event(host, kEvText, "Can't make %s (%d): the old one stays", kTableFile, err);
    } else if (rename_file(host_path(host, kTableKeepFile), table_path)) {
      netlog_event(host, kEvText, "Can't make %s (%d): put back as loaded", kTableFile, err);
      say_error("%s put back as it was loaded: this run's table changes are lost\n", kTableFile);
    } else {
      netlog_event(host, kEvText, "Can't make %s (%d): none left!", kTableFile, err);
    }
    return false;
  }
  std::vector<uint8_t> users = encode_user_file(host);
  if (int err = replace_file(host_path(host, kUserFile), users.data(), users.size())) {
    say_error("Can't make %s (%s)\n", kUserFile, error_text(err).c_str());
    return false;
  }
  // Reached only after both files were replaced; after a failure the tables stay in memory.
  if (free_after) {
    host.nettab.clear();
    host.user_names.clear();
    host.event_table.clear();
    host.roomtab.clear();
    host.logtab.clear();
  }
  return true;
}

void read_room(Host& host, int n) {
  host.cur_room = n;
  // The sign is tested before the cast, which would turn a negative n into a huge offset.
  if (n < 0 || !read_exact_at(host.files.room, static_cast<uint64_t>(n) * RoomRecord::kSize,
                              host.roombuf.data(), RoomRecord::kSize)) {
    crash(0x300);
  }
}

void room_buf_misnamed(Host& host, const char* room, unsigned code) {
  // A copy, because create_dated_file overwrites its argument with the path of the file it made.
  std::string path = host.dir;
  int fd = create_dated_file(path);
  if (fd >= 0) {
    char line[128];
    int n = snprintf(line, sizeof line, "roombuf.name[%s]=%s=!\n", room, host.roombuf.name().c_str());
    // snprintf returns the length it wanted, not what fitted: for 140 wanted characters only the
    // 127 in the buffer are written.
    if (n > 0) write_all(fd, line, std::min(static_cast<size_t>(n), sizeof line - 1));
    close_file(fd);
  }
  crash(code);
}

std::string make_path(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/' || dir.back() == '\\') return dir + name;
  return dir + "/" + name;
}

std::string host_path(const Host& host, const std::string& name) {
  // A name starting with '/' is already absolute and is taken as it stands.
  if (host.dir.empty() || (!name.empty() && name[0] == '/')) return name;
  return make_path(host.dir, name);
}

std::string net_path(Host& host, const std::string& name) {
  // Joined to the net directory first, so an absolute net directory bypasses the host directory:
  // "net" under "/h" gives "/h/net/x", while "/n" gives "/n/x".
  return host_path(host, make_path(host.netcfg.net_dir(), name));
}
std::string work_path(Host& host, const std::string& name) {
  // line_dir is used as given, without the host directory in front.
  return host.line_dir.empty() ? net_path(host, name) : make_path(host.line_dir, name);
}

}  // namespace kvn
