// The node at a glance, gathered from the data files for kvnhost status and kvnhost serve.
#include "common/host.h"
#include "tools/host_status.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>

#include "common/bytes.h"
#include "common/events.h"
#include "common/hostfiles.h"
#include "common/netlog.h"
#include "common/tables.h"
#include "common/timekeeping.h"
#include "mail/route.h"
#include "platform/platform.h"
#include "rooms/vortex.h"
#include "serial/vmodem_options.h"
#include "tools/hostkit/hostkit.h"
#include "tools/hostkit/hostkit_mail.h"

namespace kvn {
namespace {

// The record sizes of the request and send files. add_work divides a file's size by them to get a
// count, without opening the records themselves.
constexpr size_t kRequestRecord = 124;  // room, pattern, directory
constexpr size_t kSendRecord = 64;      // a local path

// Reads a file of fixed-size records into a vector, in file order, so a record's place in the
// vector is its number in the file. A file that cannot be read gives an empty vector, the same as
// an empty file does.
template <typename Rec>
std::vector<Rec> records_of(const std::string& path) {
  std::vector<uint8_t> bytes;
  std::vector<Rec> out;
  if (!read_whole_file(path, bytes)) return out;
  // The bound tests the end of the record, not its start, so a partial record at the end of the
  // file is dropped and the copy stays inside the buffer.
  for (size_t at = 0; at + Rec::kSize <= bytes.size(); at += Rec::kSize) {
    Rec r;
    std::memcpy(r.data(), bytes.data() + at, Rec::kSize);
    out.push_back(r);
  }
  return out;
}

// An absolute name is kept as it is, so a net directory given with a leading slash does not end up
// under the host directory. For dir "bbs" and name "net/netlog.sys" the result is
// "bbs/net/netlog.sys"; with dir "." the name stays relative.
std::string join(const std::string& dir, const std::string& name) {
  if (name.empty() || name[0] == '/' || dir.empty() || dir == ".") return name;
  return dir + "/" + name;
}

std::string plural(long long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Ids compare on their letters and digits, case ignored.
std::string reduced(const std::string& id) {
  // "1-555-0100" and "1 555 0100" both become "15550100". The result serves for comparing and as a
  // set key; what is shown keeps the id's own spelling.
  std::string out;
  for (unsigned char c : id) {
    if (std::isalnum(c)) out += static_cast<char>(std::tolower(c));
  }
  return out;
}

// Case is ignored but punctuation and blanks count, unlike in reduced(). Used for node names.
bool same_text(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// New messages of a room since the node's mark: those in the room's list numbered above it.
int newer_than(const RoomRecord& room, uint32_t mark) {
  int n = 0;
  // The count comes from the record on disk, so it is capped at the list's capacity before it
  // serves as an index bound.
  int count = std::min<int>(room.msg_count(), RoomRecord::kMaxMsgs);
  for (int i = 0; i < count; ++i) {
    uint32_t number = room.msg(i).number;
    if (number != 0 && number > mark) ++n;
  }
  return n;
}

// A record's packed day and time, taken as local time, in seconds since the epoch.
// split_day_number counts years from 1900, hence the 1900 added here and in log_iso_time.
long long stamp(uint16_t day, uint16_t time) {
  int y, mo, d, h, mi, s;
  split_day_number(day, y, mo, d);
  split_time_code(time, h, mi, s);
  return epoch_of_local(WallTime{y + 1900, mo, d, h, mi, s, 0});
}

// The tables read once per status and shared by the helpers below. Positions matter: nodes and
// summaries are matched by index, and a room's number is its index in rooms.
struct Loaded {
  std::vector<NodeRecord> nodes;
  std::vector<NetNode> summaries;  // the table's node table, when there is one
  std::vector<RoomRecord> rooms;
  std::vector<VortexEntry> vortex;
};

// Takes a NodeRecord or a NetNode, whichever holds the node's current marks; both offer the same
// room accessors. n.id must be set before the call, since the duplicate table is searched by it.
template <typename WithRooms>
void add_rooms(const Loaded& l, const WithRooms& r, Neighbour& n) {
  for (int i = 0; i < kSharedRooms; ++i) {
    uint16_t gen = r.room_gen(i);
    size_t number = r.room_number(i);
    // Generation 0 marks an empty entry. A generation that differs from the room's own means the
    // slot now holds another room, whose message numbers have nothing to do with this mark, so the
    // entry is skipped.
    if (gen == 0 || number >= l.rooms.size() || l.rooms[number].gen() != gen) continue;
    SharedRoomState room;
    room.room = l.rooms[number].name();
    room.number = static_cast<int>(number);
    room.mark = r.room_lastmess(i);
    room.to_send = newer_than(l.rooms[number], room.mark);
    for (const VortexEntry& e : l.vortex) {
      // The entry must match the room's generation as well as the origin's id; otherwise a time
      // from a room that had the slot earlier would be shown for this one.
      if (!e.is_free() && e.gen() == gen && reduced(e.orig_id()) == reduced(n.id)) {
        room.last_received = stamp(e.date(), e.time());
      }
    }
    n.rooms.push_back(room);
  }
}

// Lists the node's waiting work: mail files first, then rooms, then requests and sends. It relies
// on n.index for the file names and on n.rooms, so add_rooms must have run for this node, and
// s.net_dir must be settled.
void add_work(const HostStatus& s, const Loaded& l, Neighbour& n) {
  // Turns a bare work file name into a path below the host directory; `since` below uses it too,
  // while WaitingWork keeps the bare name.
  auto file = [&](const std::string& name) { return join(s.dir, make_path(s.net_dir, name)); };
  auto since = [&](const std::string& name) { return path_info(file(name), true).modified; };
  for (const MailWork& m : hostkit_mail_items(file, l.nodes, n.index)) {
    WaitingWork w;
    w.kind = m.kind == MailWork::mail     ? WaitingWork::mail
             : m.kind == MailWork::routed ? WaitingWork::routed
                                          : WaitingWork::transit;
    w.text = m.text;
    w.dest = m.dest;
    w.file = m.file;
    w.count = m.count;
    w.since = since(m.file);
    n.waiting.push_back(w);
  }
  for (const SharedRoomState& r : n.rooms) {
    // A room the node is up to date with is no waiting work. Room items get no file and leave
    // `since` at -1, as their count comes from the room record.
    if (r.to_send <= 0) continue;
    WaitingWork w;
    w.kind = WaitingWork::room;
    w.room_name = r.room;
    w.count = r.to_send;
    w.text = "room " + r.room + ": " + plural(r.to_send, "new message", "new messages");
    n.waiting.push_back(w);
  }
  std::string i = std::to_string(n.index);
  // The files are named after the node's index: for index 3 they are 3.rfl and 3.sfl.
  struct {
    WaitingWork::Kind kind;
    std::string name;
    size_t record;
    const char* label;
  } lists[] = {{WaitingWork::requests, i + ".rfl", kRequestRecord, "file requests: "},
               {WaitingWork::sends, i + ".sfl", kSendRecord, "files to send: "}};
  for (const auto& list : lists) {
    PathInfo info = path_info(file(list.name), true);
    if (!info.exists || info.size < 0) continue;
    WaitingWork w;
    w.kind = list.kind;
    w.file = list.name;
    // Whole records only: a request file of 248 bytes counts as 2, and so does one of 300 bytes.
    w.count = info.size / static_cast<long long>(list.record);
    w.since = info.modified;
    w.text = list.label + std::to_string(w.count) + " (" + list.name + ")";
    n.waiting.push_back(w);
  }
}

bool is_call_start(int type) { return type == kEvCalling || type == kEvCallFrom || type == kEvCallFromNew; }

// The events that say why a call went wrong.
bool is_failure(int type) {
  switch (type) {
    case kEvNoDialtone: case kEvNoCarrier: case kEvBusy: case kEvNotStable:
    case kEvGetCmdFailed: case kEvRcvFailed: case kEvBadId: case kEvCarrierLost:
    case kEvRcvMailFailed: case kEvCheckMailBad: case kEvRcvMsgFailed: case kEvRoomReplyBad:
    case kEvMailRefusedPw: case kEvFileRefusedPw: case kEvRoomRefusedPw: case kEvSendStartFailed:
    case kEvSendEndError:
      return true;
    default:
      return false;
  }
}

// "Name (id)" of a call from a node: the id in the last parentheses.
std::string id_in(const std::string& label) {
  // The search runs from the end because a name may hold parentheses itself: "Attic (old)
  // (1-555-0100)" gives "1-555-0100". A label without a proper pair gives an empty id, which
  // read_host_status takes as a cue to compare names.
  size_t open = label.rfind('(');
  size_t close = label.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return "";
  return label.substr(open + 1, close - open - 1);
}

// Cuts at the last " (", so "Attic (old) (1-555-0100)" gives "Attic (old)". A label without one is
// returned whole.
std::string name_in(const std::string& label) {
  size_t open = label.rfind(" (");
  return open == std::string::npos ? label : label.substr(0, open);
}

}  // namespace

const char* waiting_kind_name(WaitingWork::Kind k) {
  switch (k) {
    case WaitingWork::mail: return "mail";
    case WaitingWork::routed: return "routed";
    case WaitingWork::transit: return "transit";
    case WaitingWork::room: return "room";
    case WaitingWork::requests: return "requests";
    case WaitingWork::sends: return "sends";
  }
  return "?";
}

long long log_time(const NetLogRecord& r) { return stamp(r.date(), r.time()); }

std::string log_iso_time(const NetLogRecord& r) {
  int y, mo, d, h, mi, s;
  split_day_number(r.date(), y, mo, d);
  split_time_code(r.time(), h, mi, s);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y + 1900, mo, d, h, mi, s);
  return buf;
}

// Walks the records once, oldest first. A start event opens a call, and later events are credited
// to the last call until something closes it. A call still open when the log ends stays "in
// progress"; read_host_status decides whether that can be true.
std::vector<LoggedCall> calls_in_log(const std::vector<LogLine>& log) {
  std::vector<LoggedCall> calls;
  bool open = false;  // the last call has not ended yet
  for (const LogLine& line : log) {
    const NetLogRecord& r = line.record;
    int type = r.type();
    if (is_call_start(type)) {
      // A new start closes the previous call. One that has already failed keeps its own reason;
      // only one without a verdict gets this general one.
      if (open && calls.back().outcome == "in progress") {
        calls.back().outcome = "failed";
        calls.back().reason = "ended without Done";
      }
      LoggedCall c;
      c.start = log_time(r);
      c.when = log_iso_time(r);
      c.outgoing = type == kEvCalling;
      c.node = r.text();
      c.outcome = "in progress";
      calls.push_back(c);
      open = true;
      continue;
    }
    // Events outside a call, such as those after a failed dial or at the start of a ring whose
    // older part was overwritten, belong to no call.
    if (!open) continue;
    LoggedCall& c = calls.back();
    // Done outranks a failure noted earlier in the same call: a start, a failed receive and then
    // Done give "ok" with no reason.
    if (type == kEvDone) {
      c.outcome = "ok";
      c.reason.clear();
      open = false;
    } else if (is_failure(type)) {
      // The first failure is kept as the reason, since later ones in the same call may only follow
      // from it.
      if (c.outcome != "failed") {
        c.outcome = "failed";
        c.reason = log_record_text(r);
      }
      // Dialling that fails ends the call; the rest end at Done or the next call.
      if (type == kEvNoDialtone || type == kEvNoCarrier || type == kEvBusy) open = false;
    } else if (type == kEvNetStart || type == kEvNetEnd || type == kEvNetExit) {
      // The networker starting or stopping also ends a call; a failure already noted stays as it
      // was.
      if (c.outcome == "in progress") {
        c.outcome = "failed";
        c.reason = "ended without Done";
      }
      open = false;
    }
  }
  return calls;
}

// Needs s.dir and s.net_dir set, since the log's path is built from them. The file is a two-byte
// slot index followed by a ring of fixed-size records.
void read_host_log(HostStatus& s) {
  s.log.clear();
  s.log_path = join(s.dir, make_path(s.net_dir, "netlog.sys"));
  std::vector<uint8_t> bytes;
  s.log_found = read_whole_file(s.log_path, bytes) && bytes.size() >= 2;
  if (!s.log_found) return;
  s.log_slots = static_cast<unsigned>((bytes.size() - 2) / NetLogRecord::kSize);
  unsigned index = get16(bytes.data());
  // An index past the ring, or equal to its size, starts the walk at slot 0. In a log too short
  // for one record the loop below does not run, so the modulo never divides by zero.
  if (index >= s.log_slots) index = 0;
  for (unsigned k = 0; k < s.log_slots; ++k) {
    // The walk begins at the index and wraps: with 4 slots and index 2 the order is 2, 3, 0, 1.
    unsigned slot = (index + k) % s.log_slots;
    LogLine line;
    line.slot = slot;
    std::memcpy(line.record.data(), bytes.data() + 2 + slot * NetLogRecord::kSize, NetLogRecord::kSize);
    int type = line.record.type();
    if (type != 0 && type < kEventTypes) s.log.push_back(line);
  }
}

HostStatus read_host_status(const std::string& dir, const std::string& net_dir) {
  HostStatus s;
  s.dir = dir;
  Loaded l;
  s.table = file_exists(join(dir, kTableFile));
  if (s.table) {
    // The globals are put back when hostkit_view returns, so what is needed later is copied out
    // inside the callback.
    hostkit_view(dir, [&] {
      s.id = default_host().cfg.node_id();
      s.name = default_host().cfg.node_name();
      s.net_dir = default_host().netcfg.net_dir();
      if (default_host().netcfg.has_node_table()) l.summaries = default_host().nettab;
    });
  } else if (!file_exists(join(dir, kNodeFile))) {
    throw HostKitError(dir + " is not a host directory (no " + kTableFile + " and no " + kNodeFile +
                       ")");
  } else {
    // The networker keeps the table it loaded as the copy; the configuration comes first in it.
    std::vector<uint8_t> copy;
    // The configuration record starts at byte 12 of the copy; the size test keeps the copying
    // within what was read. Without a usable copy, id and name stay empty and the rest of the
    // status is still gathered.
    if (read_whole_file(join(dir, kTableKeepFile), copy) && copy.size() >= 12 + ConfigRecord::kSize) {
      ConfigRecord c;
      std::memcpy(c.data(), copy.data() + 12, ConfigRecord::kSize);
      s.id = c.node_id();
      s.name = c.node_name();
      s.id_from_copy = true;
    }
  }
  if (!net_dir.empty()) s.net_dir = net_dir;
  // Without the table the net directory is the one kvnhost init makes, when it is there.
  if (!s.table && net_dir.empty() && file_exists(join(dir, "net/netconfg.inp"))) s.net_dir = "net/";
  l.nodes = records_of<NodeRecord>(join(dir, kNodeFile));
  l.rooms = records_of<RoomRecord>(join(dir, kRoomFile));
  l.vortex = records_of<VortexEntry>(join(dir, kVortexFile));

  read_host_log(s);
  // The write lock held by another process is the sign of a running networker; the log's contents
  // alone cannot tell, as a killed one writes no ending.
  s.networker_running = s.log_found && write_locked_elsewhere(s.log_path);
  std::vector<LoggedCall> calls = calls_in_log(s.log);
  // With no networker running nothing can be in progress, so a call left open at the end of the
  // log is turned into a failed one before the neighbours and the activity line use it.
  if (!s.networker_running && !calls.empty() && calls.back().outcome == "in progress") {
    calls.back().outcome = "failed";
    calls.back().reason = "ended without Done";
  }

  // Each line of a hub holds its byte of the lock file while it lives, and writes there whom its
  // call is with.
  std::string lock = join(dir, make_path(s.net_dir, kLinesLockFile));
  std::vector<uint8_t> words;
  if (s.networker_running && file_exists(lock) && read_whole_file(lock, words)) {
    for (int slot = 0; slot < kMaxLines; ++slot) {
      // The lock decides whether a line is in use, not the word stored for it, which may remain
      // from an earlier call.
      if (!range_write_locked_elsewhere(lock, kLinesSlotByte + static_cast<uint64_t>(slot), 1)) continue;
      LineInCall c;
      c.line = slot + 1;
      size_t at = kLinesCallWord + 2 * static_cast<size_t>(slot);
      unsigned node = at + 2 <= words.size() ? get16(words.data() + at) : 0;
      if (node > 0 && node <= l.nodes.size()) {
        c.id = l.nodes[node - 1].id();
        c.name = l.nodes[node - 1].name();
      }
      s.lines_in_call.push_back(c);
    }
  }

  CallState state = read_call_state(join(dir, make_path(s.net_dir, kCallStateFile)));
  for (size_t i = 0; i < l.nodes.size(); ++i) {
    const NodeRecord& r = l.nodes[i];
    // Unused slots are skipped but still counted by i, because the index names the node's work
    // files.
    if (!(r.flags() & kNodeInUse)) continue;
    Neighbour n;
    n.index = i;
    n.id = r.id();
    n.name = r.name();
    n.dial = r.dial_string();
    // The table's summary is preferred where it reaches this index; otherwise flags, last call day
    // and room marks come from the node's own record.
    bool from_table = i < l.summaries.size();
    n.flags = from_table ? l.summaries[i].flags() : r.flags();
    n.last_call_day = from_table ? l.summaries[i].last_call_day() : r.last_call_day();
    if (from_table) {
      add_rooms(l, l.summaries[i], n);
    } else {
      add_rooms(l, r, n);
    }
    add_work(s, l, n);
    for (const auto& o : state.nodes) {
      if (o.id == n.id) n.last_outcome = o;
    }
    for (const auto& t : state.totals) {
      if (t.id == n.id) n.moved = t;
    }
    // Goes from the newest call back, which gives n.calls its order and makes the first "ok" met
    // the last good call.
    for (auto c = calls.rbegin(); c != calls.rend(); ++c) {
      // An outgoing call is logged under the node's name, an incoming one with the id in
      // parentheses. The name of an incoming call is compared only when no id is there, so two
      // nodes with like names are not mixed up.
      bool mine = c->outgoing ? same_text(c->node, n.name)
                              : reduced(id_in(c->node)) == reduced(n.id) ||
                                    (id_in(c->node).empty() && same_text(name_in(c->node), n.name));
      if (!mine) continue;
      n.calls.push_back(*c);
      if (c->outcome == "ok" && n.last_good_call < 0) n.last_good_call = c->start;
    }
    s.neighbours.push_back(n);
  }

  for (const RouteRecord& r : records_of<RouteRecord>(join(dir, kRouteFile))) {
    if (!r.dest().empty()) s.routes.push_back({r.dest(), r.next_hop()});
  }
  std::set<std::string> seen;
  for (const VortexEntry& e : l.vortex) {
    // insert() reports whether the reduced id is new, so an origin heard in several rooms is
    // listed once, in the spelling met first.
    if (!e.is_free() && seen.insert(reduced(e.orig_id())).second) s.heard_of.push_back(e.orig_id());
  }

  if (!s.networker_running) {
    s.activity = "not running";
  } else if (!calls.empty() && calls.back().outcome == "in progress") {
    s.activity = std::string("in a call ") + (calls.back().outgoing ? "to " : "from ") +
                 calls.back().node + " since " + calls.back().when;
  } else {
    s.activity = "waiting for calls";
  }
  // The networker's own words, with the progress of a transfer, when its file has them.
  if (s.networker_running && state.pid > 0 && !state.now.empty()) {
    // Replaces the wording drawn from the log. The test for a running networker keeps out words
    // left in the file by one that has ended.
    s.activity = state.now;
    s.activity_since = state.now_when;
  }
  return s;
}

}  // namespace kvn
