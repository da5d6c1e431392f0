// Helpers the host-kit files share: record files read and written record by record, and the room
// table entry kept in step with a room record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/records.h"
#include "platform/platform.h"
#include "tools/hostkit/hostkit.h"

namespace kvn::hostkit {

std::string join(const std::string& dir, const std::string& name);

// Record `index` of a file of fixed-size records; throws when the file holds no such record.
template <typename Rec>
Rec read_record(const std::string& path, size_t index) {
  Rec r;
  int fd = open_with_retries(path, OpenMode::read);
  if (fd < 0) throw HostKitError("cannot open " + path);
  bool ok = read_exact_at(fd, index * Rec::kSize, r.data(), Rec::kSize);
  close_file(fd);
  if (!ok) throw HostKitError(path + " has no record " + std::to_string(index));
  return r;
}

void write_bytes_at(const std::string& path, uint64_t offset, const uint8_t* data, size_t n);

// Written in place and committed, as the host writes it, so a program holding the file open sees it.
template <typename Rec>
void write_record(const std::string& path, size_t index, const Rec& r) {
  write_bytes_at(path, index * Rec::kSize, r.data(), Rec::kSize);
}

// Node `index` of krvnnet.sys and its summary in the loaded table, as save_node keeps them (inside
// an edit, which writes the table back).
void store_node(int index, const NodeRecord& r);

// The room table entry the message base would note for `r`.
RoomTabEntry room_entry(const RoomRecord& r);

// Every global of common/tables.h, so a host-kit call can hand them back as it found them.
struct TableGlobals {
  ConfigRecord saved_cfg;
  ModemConfigRecord saved_modcfg;
  NetBlock saved_netcfg;
  std::vector<LogTabEntry> saved_logtab;
  std::vector<RoomTabEntry> saved_roomtab;
  std::vector<uint8_t> saved_events;
  std::vector<NetNode> saved_nettab;
  std::vector<UserName> saved_users;
  PathRecord dsz, redir, doorway;
  MsgFileHeader saved_msg_hdr, saved_mail_hdr;
  int saved_cur_room = 0;
  RoomRecord saved_roombuf;
  void take();
  void put_back() const;
};

// Saves the table globals and the current directory on entry and restores both on every way out.
class Workspace {
 public:
  Workspace();
  ~Workspace();
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  void enter(const std::string& dir);  // make `dir` the current directory

 private:
  std::filesystem::path old_dir_;
  TableGlobals saved_;
};

}  // namespace kvn::hostkit
