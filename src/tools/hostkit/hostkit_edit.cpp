// Users, rooms and nodes of a host directory: adding, changing, sharing and listing them.
#include <algorithm>
#include <cctype>

#include "common/host.h"
#include "common/netconfig.h"
#include "common/nodes.h"
#include "common/tables.h"
#include "common/text.h"
#include "tools/hostkit/hostkit.h"
#include "tools/hostkit/hostkit_io.h"

namespace kvn {
namespace {

using hostkit::join;
using hostkit::read_record;
using hostkit::store_node;
using hostkit::write_record;

// New rooms are handed out from this number up, and hostkit_share refuses the rooms below it.
constexpr int kFirstFreeRoom = 3;  // 0 Lobby, 1 Mail and 2 Aide are the host's own
constexpr int kMailRoom = 1;

// For fields that may not be blank. Optional ones, such as a room directory or a dial string, go
// straight to hostkit_check_length.
void check_name(const std::string& what, const std::string& value, size_t width) {
  if (value.empty()) throw HostKitError(what + " must not be empty");
  hostkit_check_length(what, value, width);
}

// An empty string counts as no number, so callers may pass whatever gets through to std::stoul,
// which throws on empty text.
bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  // The characters are taken as unsigned because std::isdigit is undefined for negative values,
  // which a plain char above 127 can give.
  for (unsigned char c : s) {
    if (!std::isdigit(c)) return false;
  }
  return true;
}

// ---- users, inside an edit -------------------------------------------------------------------

bool log_record_taken(int r) {
  // A free entry still carries a record number, so the number counts only where the entry is in
  // use.
  for (const auto& e : default_host().logtab) {
    if (e.in_use() && e.log_record() == r) return true;
  }
  return false;
}

// Returns the lowest record number no entry in use holds, or -1 when all are taken. With records 0
// and 2 in use it returns 1. The table slot is searched separately, as slot and record number need
// not be equal.
int free_log_record() {
  for (int r = 0; r < default_host().cfg.maxlogtab(); ++r) {
    if (!log_record_taken(r)) return r;
  }
  return -1;
}

// ---- rooms, inside a view or an edit --------------------------------------------------------------

int room_named(const std::string& name) {
  // Generation 0 marks a free slot, so a name left in such a slot is not matched. Letter case is
  // ignored, and the result is -1 when no room fits.
  for (size_t n = 0; n < default_host().roomtab.size(); ++n) {
    if (default_host().roomtab[n].gen() != 0 && equal_nocase(default_host().roomtab[n].name().c_str(), name.c_str())) {
      return static_cast<int>(n);
    }
  }
  return -1;
}

// Takes a name or a number, and the name wins: a room named "12" is found before slot 12 is looked
// at.
int room_in_tables(const std::string& room) {
  if (int n = room_named(room); n >= 0) return n;
  // At most five digits are accepted, which keeps std::stoul from overflowing. "00012" is slot 12,
  // while "000012" is refused for its length.
  if (all_digits(room) && room.size() < 6) {
    size_t n = std::stoul(room);
    if (n < default_host().roomtab.size() && default_host().roomtab[n].gen() != 0) return static_cast<int>(n);
  }
  return -1;
}

// One above the highest generation any room record holds, in use or not.
uint16_t new_generation() {
  uint16_t high = 0;
  for (size_t n = 0; n < default_host().roomtab.size(); ++n) {
    // The records in the file are read, not the room table, so a generation left in a record that
    // the table shows as free is counted too. With 1, 1, 1 and 4 stored, the next one is 5.
    high = std::max(high, read_record<RoomRecord>(kRoomFile, n).gen());
  }
  // One more would wrap to 0, the mark of a free slot, so the new room would look unused.
  if (high == 0xFFFF) throw HostKitError("the room generations are used up");
  return static_cast<uint16_t>(high + 1);
}

// A room for unshare: one in use, or the number of any room slot.
int room_slot(const std::string& room) {
  if (int n = room_in_tables(room); n >= 0) return n;
  // Reached when the slot is free. A node can still hold an entry for a room that is gone, and the
  // number is then the only way to name it.
  if (all_digits(room) && room.size() < 6 && std::stoul(room) < default_host().roomtab.size()) {
    return static_cast<int>(std::stoul(room));
  }
  return -1;
}

// ---- nodes, inside a view or an edit ------------------------------------------------------------

std::vector<NodeRecord> node_records() {
  // Unused records are kept in the list, so that an index in it is also the node's number in the
  // file. Callers pass that index on to store_node.
  std::vector<NodeRecord> out;
  for (size_t i = 0; i < default_host().netcfg.node_count(); ++i) out.push_back(read_record<NodeRecord>(kNodeFile, i));
  return out;
}

bool in_use(const NodeRecord& r) { return r.flags() & kNodeInUse; }

// Both ids are normalized before they are compared, so different spellings of one id count as the
// same node.
bool same_id(const std::string& a, const std::string& b) {
  return equal_nocase(normalize_id(a).c_str(), normalize_id(b).c_str());
}

// Returns the first node in use with this id, or -1. Unused records are passed over, so the id of
// a removed node can be given out again.
int node_by_id(const std::vector<NodeRecord>& nodes, const std::string& id) {
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (in_use(nodes[i]) && same_id(nodes[i].id(), id)) return static_cast<int>(i);
  }
  return -1;
}

int node_or_throw(const std::vector<NodeRecord>& nodes, const std::string& id) {
  int i = node_by_id(nodes, id);
  if (i < 0) throw HostKitError("no node with id \"" + id + "\"");
  return i;
}

// self is the index of the node being changed, which may keep its own name or alter its letter
// case. A new node passes -1, which no index equals, so it is compared with every node in use.
void check_unique_name(const std::vector<NodeRecord>& nodes, const std::string& name, int self) {
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (static_cast<int>(i) != self && in_use(nodes[i]) &&
        equal_nocase(nodes[i].name().c_str(), name.c_str())) {
      throw HostKitError("node " + std::to_string(i) + " is already named \"" + nodes[i].name() +
                         "\"");
    }
  }
}

void check_settings(const NodeSettings& s) {
  hostkit_check_length("dial string", s.dial, 40);
  hostkit_check_length("send password", s.send_pw, 20);
  hostkit_check_length("expected password", s.expect_pw, 20);
}

// An id that normalizes to nothing is refused, because same_id would find it equal to any other
// such id.
void check_id(const std::string& id) {
  check_name("node id", id, 20);
  if (normalize_id(id).empty()) {
    throw HostKitError("node id \"" + id + "\" has no letters or digits");
  }
}

}  // namespace

// ---- users ---------------------------------------------------------------------------------------

int hostkit_add_user(const std::string& dir, const std::string& name) {
  // Checked before the edit begins, so a bad name is reported without opening the host.
  check_name("user name", name, UserName::kSize);
  int number = -1;
  hostkit_edit(dir, [&] {
    for (const auto& e : default_host().logtab) {
      // The record number is tested against the size of user_names first, as it is the index used
      // on the next line.
      if (e.in_use() && e.log_record() < default_host().user_names.size() &&
          equal_nocase(default_host().user_names[e.log_record()].name().c_str(), name.c_str())) {
        throw HostKitError("user \"" + name + "\" already exists");
      }
    }
    // Two things must be free: an entry in logtab and a record in the log file. They are looked
    // for apart, so slot 3 may well end up pointing to record 1.
    size_t slot = 0;
    while (slot < default_host().logtab.size() && default_host().logtab[slot].in_use()) ++slot;
    number = free_log_record();
    if (slot == default_host().logtab.size() || number < 0) {
      throw HostKitError("the user table is full (" + std::to_string(default_host().cfg.maxlogtab()) + " users)");
    }
    UserLogRecord rec;
    rec.set_name(name);
    rec.set_flags(1);
    // The record, the name and the table entry all go by the same number. The entry is marked
    // last, once the record it points to has been written.
    write_record(kLogFile, number, rec);
    default_host().user_names[number].set_name(name);
    default_host().logtab[slot].set_log_record(static_cast<uint16_t>(number));
    // Only bit 0 is added, and the entry's other flag bits stay as they were.
    default_host().logtab[slot].set_flags(static_cast<uint8_t>(default_host().logtab[slot].flags() | 1));
  });
  return number;
}

// The list follows the order of logtab, not that of the record numbers. Entries whose record
// number lies past user_names are left out.
std::vector<UserInfo> hostkit_users(const std::string& dir) {
  std::vector<UserInfo> out;
  hostkit_view(dir, [&] {
    for (const auto& e : default_host().logtab) {
      if (e.in_use() && e.log_record() < default_host().user_names.size()) {
        out.push_back({e.log_record(), default_host().user_names[e.log_record()].name()});
      }
    }
  });
  return out;
}

// Reads straight from the file, without loading the tables, so the path has to be joined here. The
// code inside an edit uses the bare file name.
UserLogRecord hostkit_read_user(const std::string& dir, int number) {
  return read_record<UserLogRecord>(join(dir, kLogFile), number);
}

// ---- rooms ---------------------------------------------------------------------------------------

int hostkit_add_room(const std::string& dir, const std::string& name, const std::string& directory,
                     bool download, const std::string& archive) {
  check_name("room name", name, 20);  // the room table keeps 20 bytes of the name
  hostkit_check_length("room directory", directory, 64);
  hostkit_check_length("archive name", archive, 36);
  // The archive is the file NAME.ark in the host directory: a path would put it anywhere.
  if (archive.find_first_of("/\\:") != std::string::npos || archive == "." || archive == "..") {
    throw HostKitError("archive name \"" + archive + "\" must be a plain file name, not a path");
  }
  if (download && directory.empty()) {
    throw HostKitError("a download room needs a file directory");
  }
  int number = -1;
  hostkit_edit(dir, [&] {
    if (room_named(name) >= 0) {
      throw HostKitError("room \"" + name + "\" already exists");
    }
    // Takes the lowest free slot. The test on number ends the loop at the first hit, so with rooms
    // 0 to 3 and 5 in use, the new room becomes 4.
    for (size_t n = kFirstFreeRoom; n < default_host().roomtab.size() && number < 0; ++n) {
      if (default_host().roomtab[n].gen() == 0) number = static_cast<int>(n);
    }
    if (number < 0) {
      throw HostKitError("the room table is full (" + std::to_string(default_host().cfg.maxrooms()) + " rooms)");
    }
    RoomRecord r;
    // A fresh generation tells this room from an earlier one in the same slot. hostkit_share
    // compares generation and number together, so a node's old entry is not mistaken for the new
    // room.
    r.set_gen(new_generation());
    r.set_name(name);
    uint16_t flags = kRoomInUse;
    // The directory flag follows from the text alone: a room can have a directory without offering
    // downloads, but the check above rules out the reverse.
    if (!directory.empty()) flags |= kRoomDirectory;
    if (download) flags |= kRoomDownload;
    r.set_flags(flags);
    // The host keeps a full-length list window; empty slots hold message number 0.
    r.set_msg_count(RoomRecord::kMaxMsgs);
    r.set_directory(directory);
    r.set_archive(archive);
    write_record(kRoomFile, number, r);
    // The table entry is made from the record just written, so that file and table agree on the
    // room.
    default_host().roomtab[number] = hostkit::room_entry(r);
  });
  return number;
}

std::vector<RoomInfo> hostkit_rooms(const std::string& dir) {
  std::vector<RoomInfo> out;
  hostkit_view(dir, [&] {
    for (size_t n = 0; n < default_host().roomtab.size(); ++n) {
      if (default_host().roomtab[n].gen() != 0) {
        // The full record comes from the file; the table only tells which slots are in use. The
        // host's own rooms are listed too.
        out.push_back({static_cast<int>(n), read_record<RoomRecord>(kRoomFile, n)});
      }
    }
  });
  return out;
}

RoomRecord hostkit_read_room(const std::string& dir, int number) {
  return read_record<RoomRecord>(join(dir, kRoomFile), number);
}

// Accepts a name or a slot number, as room_in_tables does, and returns -1 when no room in use
// fits.
int hostkit_find_room(const std::string& dir, const std::string& room) {
  int n = -1;
  hostkit_view(dir, [&] { n = room_in_tables(room); });
  return n;
}

// ---- nodes ---------------------------------------------------------------------------------------

int16_t hostkit_speed_field(long bps) {
  // A value in the index range is taken as an index and returned as it is, so 0 is accepted here
  // and never reaches the range check.
  if (bps >= 0 && bps < kSpeedCount) return static_cast<int16_t>(bps);
  for (int i = 0; i < kSpeedCount; ++i) {
    // The table holds tenths of the rate. A rate listed there becomes its index, so this search
    // has to come before the division below.
    if (speed_table_value(i) * 10L == bps) return static_cast<int16_t>(i);
  }
  if (bps < 300 || bps > 115200) {
    throw HostKitError("speed " + std::to_string(bps) +
                       " is neither a speed-table index (0-11) nor 300 to 115200 bps");
  }
  // The smallest result is 30 and the largest 11520, so it fits the field and stays clear of the
  // indexes 0 to 11. The last digit is dropped: 31255 is stored as 3125.
  return static_cast<int16_t>(bps / 10);
}

int hostkit_add_node(const std::string& dir, const std::string& id, const std::string& name,
                     const NodeSettings& s) {
  check_id(id);
  check_name("node name", name, 20);
  check_settings(s);
  int index = -1;
  hostkit_edit(dir, [&] {
    // The nodes are read within the edit, so the checks on id and name and the choice of a slot
    // all work on the same list.
    std::vector<NodeRecord> nodes = node_records();
    int same = node_by_id(nodes, id);
    if (same >= 0) {
      throw HostKitError("node id \"" + id + "\" is already node " + std::to_string(same) + " (" +
                         nodes[same].name() + ")");
    }
    check_unique_name(nodes, name, -1);
    // By default the node goes after the last record. The loop replaces this with the first unused
    // slot, if there is one.
    index = static_cast<int>(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (!in_use(nodes[i])) {
        index = static_cast<int>(i);
        break;
      }
    }
    // Index 0xFFFE makes 0xFFFF nodes, the highest count 16 bits can hold.
    if (index > 0xFFFE) throw HostKitError("the node table is full");
    // Starts from a new record instead of the one in the slot, so the shared rooms of the node
    // that had it before are not taken over.
    NodeRecord r;
    r.set_id(id);
    r.set_name(name);
    r.set_send_pw(s.send_pw);
    r.set_expect_pw(s.expect_pw);
    // The in-use bit is added whatever the caller's flags say, since the record would otherwise be
    // skipped by every search.
    r.set_flags(static_cast<uint16_t>(s.flags | kNodeInUse));
    r.set_speed(s.speed);
    r.set_dial_string(s.dial);
    r.set_options(s.options);
    store_node(index, r);
  });
  return index;
}

// Changes only the fields that are given and keeps the others as stored. The node is found by its
// id, which this function does not change.
void hostkit_set_node(const std::string& dir, const std::string& id, const NodeChange& c) {
  if (c.name) check_name("node name", *c.name, 20);
  if (c.dial) hostkit_check_length("dial string", *c.dial, 40);
  if (c.send_pw) hostkit_check_length("send password", *c.send_pw, 20);
  if (c.expect_pw) hostkit_check_length("expected password", *c.expect_pw, 20);
  hostkit_edit(dir, [&] {
    std::vector<NodeRecord> nodes = node_records();
    int index = node_or_throw(nodes, id);
    // A reference into nodes, so the vector must not grow before store_node has been called.
    NodeRecord& r = nodes[index];
    if (c.name) {
      check_unique_name(nodes, *c.name, index);
      r.set_name(*c.name);
    }
    if (c.dial) r.set_dial_string(*c.dial);
    if (c.send_pw) r.set_send_pw(*c.send_pw);
    if (c.expect_pw) r.set_expect_pw(*c.expect_pw);
    // Bits are set first and cleared second, so a bit named in both ends up cleared. Flags 0x05
    // with 0x02 to set and 0x04 to clear give 0x03.
    uint16_t flags = static_cast<uint16_t>((r.flags() | c.set_flags) & ~c.clear_flags);
    // Put back after the clearing, so that no clear mask can remove the node.
    r.set_flags(static_cast<uint16_t>(flags | kNodeInUse));
    if (c.options) r.set_options(*c.options);
    if (c.speed) r.set_speed(*c.speed);
    store_node(index, r);
  });
}

// Returns the index of the entry used in the node's list of shared rooms. The reverse step is
// hostkit_unshare.
int hostkit_share(const std::string& dir, const std::string& room, const std::string& node_id) {
  int entry = -1;
  hostkit_edit(dir, [&] {
    int n = room_in_tables(room);
    if (n < 0) throw HostKitError("no room \"" + room + "\"");
    // Mail is private: it travels in mail lists, never as a room.
    if (n == kMailRoom) throw HostKitError("the Mail room cannot be shared");
    std::vector<NodeRecord> nodes = node_records();
    int index = node_or_throw(nodes, node_id);
    if (n < kFirstFreeRoom) {
      throw HostKitError("room \"" + default_host().roomtab[n].name() +
                         "\" is one of the host's own rooms 0 to 2, which are never shared");
    }
    NodeRecord& r = nodes[index];
    RoomRecord rec = read_record<RoomRecord>(kRoomFile, n);
    uint16_t gen = default_host().roomtab[n].gen();
    for (int i = 0; i < kSharedRooms; ++i) {
      // Number and generation must both match. An entry with this number but another generation
      // belongs to a former room and does not block the sharing.
      if (r.room_gen(i) == gen && r.room_number(i) == n) {
        throw HostKitError("room \"" + default_host().roomtab[n].name() + "\" is already shared with " +
                           r.name());
      }
    }
    for (int i = 0; i < kSharedRooms && entry < 0; ++i) {
      // Generation 0 marks a free entry, and the first one is taken.
      if (r.room_gen(i) == 0) entry = i;
    }
    if (entry < 0) {
      throw HostKitError(r.name() + " already shares " + std::to_string(kSharedRooms) + " rooms");
    }
    // The entry starts at the room's present high(), not at 0. It is read from the room file, as
    // the record was loaded above for this value.
    r.set_room_lastmess(entry, rec.high());
    r.set_room_gen(entry, gen);
    r.set_room_number(entry, static_cast<uint16_t>(n));
    store_node(index, r);
  });
  return entry;
}

// Returns how many entries were emptied, which is at least 1, because finding none is an error.
int hostkit_unshare(const std::string& dir, const std::string& room, const std::string& node_id) {
  int emptied = 0;
  hostkit_edit(dir, [&] {
    int n = room_slot(room);
    if (n < 0) throw HostKitError("no room \"" + room + "\"");
    std::vector<NodeRecord> nodes = node_records();
    int index = node_or_throw(nodes, node_id);
    NodeRecord& r = nodes[index];
    for (int i = 0; i < kSharedRooms; ++i) {
      // Only the number is compared, unlike in hostkit_share, so entries left from earlier
      // generations of the slot go as well. That is why more than one can be emptied.
      if (r.room_gen(i) == 0 || r.room_number(i) != n) continue;
      r.set_room_lastmess(i, 0);
      // Generation 0 is what makes the entry free for the next hostkit_share.
      r.set_room_gen(i, 0);
      r.set_room_number(i, 0);
      ++emptied;
    }
    // Thrown before store_node, so a node that does not share the room is not written.
    if (emptied == 0) {
      throw HostKitError("room " + room + " is not shared with " + r.name());
    }
    store_node(index, r);
  });
  return emptied;
}

std::vector<NodeInfo> hostkit_nodes(const std::string& dir) {
  std::vector<NodeInfo> out;
  hostkit_view(dir, [&] {
    std::vector<NodeRecord> nodes = node_records();
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (!in_use(nodes[i])) continue;
      // nettab may be shorter than the node file. A node without an entry there gets a default
      // summary instead of a read past the end.
      NetNode summary = i < default_host().nettab.size() ? default_host().nettab[i] : NetNode{};
      out.push_back({static_cast<int>(i), nodes[i], summary});
    }
  });
  return out;
}

NodeRecord hostkit_read_node(const std::string& dir, int index) {
  return read_record<NodeRecord>(join(dir, kNodeFile), index);
}

// Returns the node's index, or -1 when no node in use has this id.
int hostkit_find_node(const std::string& dir, const std::string& id) {
  int index = -1;
  hostkit_view(dir, [&] { index = node_by_id(node_records(), id); });
  return index;
}

}  // namespace kvn
