// Several calls at once on one modem: each call in a process of its own.
//
// The state a call changes (the node, the rooms received, the command buffer, the message record)
// is still held by its folders for the whole process, so a call gets a copy of the process. What
// the calls share lives in the host's files. The transfers, the slow part of a call, run side by
// side; the changes to the shared files take turns (StoreTurn, exchange/call.h): one lock byte of
// the lock file, held while a received batch is delivered, received rooms are merged (the
// duplicate table's look-up and marks with them), a node record is written, routed mail is
// exchanged. On taking it a line re-reads what another may have written since (the duplicate
// table, the route-mail flag of its node's record); everything a turn changes is written out
// before it ends. The message files need no more: every store takes their own lock and re-reads
// their header and the room's or mailbox's list. A node is in one call at a time: its line holds
// the node's byte of the lock file. Received work files lie in a folder of the line's own. The
// net log is written under a lock byte of its own. The networker itself only hands callers and
// nodes to lines; when a line ends it re-reads the node and room summaries so that the table file
// it writes back at the end holds what the lines did.
#include <algorithm>

#include "common/bytes.h"
#include "common/host.h"
#include "common/hostfiles.h"
#include "common/netlog.h"
#include "common/nodes.h"
#include "common/tables.h"
#include "common/timekeeping.h"
#include "msgbase/msgfile.h"
#include "networker/networker.h"
#include "platform/platform.h"
#include "protocol/answer.h"
#include "protocol/call_setup.h"
#include "rooms/vortex.h"
#include "serial/driver.h"
#include "serial/modem.h"
#include "serial/vmodem_options.h"
#include "files/receipt.h"
#include "mail/mail.h"
#include "rooms/rooms.h"

namespace kvn {

namespace {

// How long the networker waits for the store lock to read the lines' summaries back.
constexpr uint32_t kSummaryWaitTenths = 200;
// A turn is file work only, and nothing is stored without it: a line that waits this long for its
// turn says so once and waits on (an OFD lock dies with its holder, so only a live line keeps it).
constexpr uint32_t kTurnWaitTenths = 600;
// The first turn of a call, before the answering side's first invitation: less than the far side
// waits for that invitation (30 s).
constexpr uint32_t kGateWaitTenths = 200;
// A caller who hangs up before the line answers leaves nothing to wait for.
constexpr uint32_t kRingLimitTenths = 150;
constexpr int kChildDone = 0, kChildNotAnswered = 1, kChildCollided = 2;

void open_lock() {
  close_file(default_host().files.lines_lock);
  default_host().files.lines_lock = open_with_retries(net_path(default_host(), kLinesLockFile), OpenMode::create);
}

// Lines counted from 1: line 1 (slot 0) receives in the net directory itself, line 2 in net/line2.
std::string line_folder(Host& host, int slot) { return net_path(host, "line" + std::to_string(slot + 1)); }

// Node and room summaries from the files the lines write.
void refresh_summaries() {
  Host& host = default_host();
  NodeRecord r;
  int count = nodes_known(host);
  for (int i = 0; i < count; ++i) {
    if (read_exact_at(default_host().files.net, static_cast<uint64_t>(i) * NodeRecord::kSize, r.data(), NodeRecord::kSize))
      refresh_netnode(host.nettab[static_cast<size_t>(i)], r);
  }
  int held = host.cur_room;
  for (int k = 0; k < static_cast<int>(host.roomtab.size()); ++k) {
    read_room(host, k);
    note_room(host);
  }
  read_room(host, held < 0 ? 0 : held);
}

// Another line may mark this call's node for routed mail meanwhile (a batch held for it as the
// next hop); the call's copy of the record, written back later, keeps the mark. The call's own
// changes to the record are its own: no other line writes that node's record otherwise.
void keep_route_mark(Call& call) {
  NodeRecord disk;
  int index = call.node.index;
  if (index < 0 || !read_exact_at(call.host.files.net, static_cast<uint64_t>(index) * NodeRecord::kSize, disk.data(), NodeRecord::kSize)) return;
  if (disk.flags() & kNodeRouteMail) call.node.rec.set_flags(call.node.rec.flags() | kNodeRouteMail);
}

// Waits for the store byte, at most `limit` tenths (0: as long as it takes), then re-reads what
// the other lines may have changed.
bool take_turn(Call& call, uint32_t limit) {
  Host& host = call.host;
  uint32_t start = monotonic_tenths();
  bool told = false;
  while (!lock_range(host.files.lines_lock, kLinesStoreByte, 1)) {
    uint32_t waited = monotonic_tenths() - start;
    if (limit && waited >= limit) return false;
    if (!told && waited >= kTurnWaitTenths) {
      netlog_event(host, kEvText, "%s", "another line keeps the host's files: still waiting");
      told = true;
    }
    give_up_slice();
  }
  // Marks a failed save kept only in memory would be lost by a reload.
  if (!host.vortex.save_failing) vtx_load(host);
  keep_route_mark(call);
  return true;
}

void turn_begin(Call& call) { take_turn(call, 0); }

void turn_end(Call& call) { unlock_range(call.host.files.lines_lock, kLinesStoreByte, 1); }

// The node of the call on line `slot` for kvnhost status: index + 1, 0 none known.
void show_call(Host& host, int slot, int node) {
  uint8_t word[2];
  put16(word, static_cast<uint16_t>(node + 1));
  write_exact_at(host.files.lines_lock, kLinesCallWord + 2 * static_cast<uint64_t>(slot), word, 2);
}

bool claim_node(Host& host, int node) { return lock_range(host.files.lines_lock, kLinesNodeByte + static_cast<uint64_t>(node), 1); }

// Linked and identified: a node already in a call on another line is refused; the call then
// starts from what the other lines have written.
bool line_gate(Call& call) {
  if (call.node.index >= 0 && !claim_node(call.host, call.node.index)) {
    netlog_event(call.host, kEvText, "%s is in a call on another line: call ended", call.node.rec.name().c_str());
    return false;
  }
  show_call(call.host, call.line_slot, call.node.index);
  if (!take_turn(call, kGateWaitTenths)) {
    netlog_event(call.host, kEvText, "%s", "another line keeps the host's files: call ended");
    return false;
  }
  // Taken above within the far side's patience; the turn's end is the guard's.
  ++call.store_depth;
  StoreTurn turn(call);
  --call.store_depth;
  refresh_summaries();
  if (call.node.index >= 0) load_node(call.host, call.node, call.node.index);
  hdr_reload(default_host());
  return true;
}

// The child's side: one line, one call; its result is the line process's exit status.
int serve_line(int caller, int node, bool mail_only, int slot) {
  int status = kChildDone;
  try {
    Host& host = default_host();
    open_lock();
    // Without the lock file no turn could ever be had, and nothing is stored without one.
    if (host.files.lines_lock < 0) {
      netlog_event(host, kEvText, "can't open %s: line not used", kLinesLockFile);
      return kChildNotAnswered;
    }
    lock_range(host.files.lines_lock, kLinesSlotByte + static_cast<uint64_t>(slot), 1);
    show_call(host, slot, -1);
    lines_reopen_locked_files(host);
    if (slot > 0) {
      host.line_dir = line_folder(host, slot);
      if (!make_private_directory(host.line_dir)) {
        netlog_event(host, kEvText, "can't make %s: line not used", host.line_dir.c_str());
        return kChildNotAnswered;
      }
    }
    Call call(default_host(), line_failed);
    com_become_line(call.line(), caller);
    call.before_exchange = line_gate;
    call.store_begin = turn_begin;
    call.store_end = turn_end;
    call.line_slot = slot;
    if (node >= 0) {
      delay(30);
      call.mail_only = mail_only;
      // Answered on another line meanwhile: that call carries what this one would have.
      if (!stop_requested() && claim_node(host, node)) {
        show_call(host, slot, node);
        CallOutcome o = call_node(call, node);
        status = o == CallOutcome::collided ? kChildCollided : o == CallOutcome::done ? kChildDone : kChildNotAnswered;
      }
    } else {
      RingWatch ring;
      uint32_t start = monotonic_tenths();
      bool answered = false, tried = false;
      while (!answered && !tried && !stop_requested() && monotonic_tenths() - start < kRingLimitTenths) {
        bool was_ringing = ring.seen;
        answered = check_for_call(ring, call);
        tried = was_ringing && !ring.seen;
        give_up_slice();
      }
      if (answered) answer_net_call(call);
      if (answered) modem_hangup(call.line(), call.host);
    }
  } catch (const ProgramEnd& end) {
    status = networker_line_end(end);
  }
  // How the call went and what it moved, into the call state file the other lines write too.
  reporting_call_end(default_host());
  return status;
}

int free_slot(const CallLines& l) {
  for (int s = 0;; ++s) {
    if (std::none_of(l.children.begin(), l.children.end(), [&](const LineChild& c) { return c.slot == s; })) return s;
  }
}

void forget(CallLines& l, int pid, int status) {
  auto it = std::find_if(l.children.begin(), l.children.end(), [&](const LineChild& c) { return c.pid == pid; });
  if (it == l.children.end()) return;
  if (status == kChildCollided && it->node >= 0) l.collided = it->node;
  l.children.erase(it);
}

}  // namespace

void lines_open(CallLines& l) {
  ComLine line = host_line(default_host());
  l.max = com_lines(line);
  if (l.max > 1) open_lock();
}

// Descriptions of its own for every host file whose writers lock it (the message and mail files,
// the call log), so that the lock tells this line from the networker and the other lines, as it
// tells the host BBS: locks through one shared description never conflict. The net log keeps the
// shared one, whose byte lock it relies on; the node file is written in turns only.
void lines_reopen_locked_files(Host& host) {
  close_file(host.msgs.fd);
  close_file(host.mail.fd);
  host.msgs.fd = open_host_file(host_path(host, kMsgFile));
  host.mail.fd = open_host_file(host_path(host, kMailFile));
  if (host.files.calllog >= 0) {
    close_file(host.files.calllog);
    host.files.calllog = open_host_file(host_path(host, kCallLogFile));
  }
}

bool lines_node_busy(const CallLines& l, int node) {
  if (std::any_of(l.children.begin(), l.children.end(), [&](const LineChild& c) { return c.node == node; })) return true;
  // A caller on one of the lines identified as the node.
  int fd = default_host().files.lines_lock;
  if (fd < 0 || node < 0) return false;
  // Asked, not taken: a line claiming the node meanwhile must not find it held by the asking.
  return range_locked_elsewhere(fd, kLinesNodeByte + static_cast<uint64_t>(node), 1);
}

void lines_serve(CallLines& l, bool take_callers) {
  ComLine line = host_line(default_host());
  int status = 0;
  bool ended = false;
  while (int pid = reap_child(status)) {
    forget(l, pid, status);
    ended = true;
  }
  if (ended) {
    // What the lines wrote, read back under the lock so no line is half way through a record.
    if (lock_range_within(default_host().files.lines_lock, kLinesStoreByte, 1, kSummaryWaitTenths)) {
      refresh_summaries();
      unlock_range(default_host().files.lines_lock, kLinesStoreByte, 1);
    }
    // An ended line's last "now" no longer holds.
    reporting_now(default_host(), "waiting for calls");
  }
  while (take_callers && static_cast<int>(l.children.size()) < l.max) {
    int fd = com_take_caller(line);
    if (fd < 0) break;
    int slot = free_slot(l);
    int pid = start_child([&] { return serve_line(fd, -1, false, slot); });
    close_file(fd);
    if (pid > 0) l.children.push_back({pid, -1, slot});
  }
  com_set_lines_busy(line, static_cast<int>(l.children.size()));
}

bool lines_call(CallLines& l, int node, bool mail_only) {
  ComLine line = host_line(default_host());
  if (static_cast<int>(l.children.size()) >= l.max || lines_node_busy(l, node)) return false;
  int slot = free_slot(l);
  int pid = start_child([&] { return serve_line(-1, node, mail_only, slot); });
  if (pid < 0) return false;
  l.children.push_back({pid, node, slot});
  com_set_lines_busy(line, static_cast<int>(l.children.size()));
  return true;
}

void lines_take_left_work(Host& host) {
  for (int slot = 1; slot < kMaxLines; ++slot) {
    std::string folder = line_folder(host, slot);
    if (!file_exists(folder)) continue;
    host.line_dir = folder;
    if (int n = remove_left_receipts(folder)) {
      netlog_event(host, kEvText, "Removed %d unfinished receipt%s", n, n == 1 ? "" : "s");
    }
    deliver_left_mail(host);
    merge_left_rooms(host);
    put_back_taken_routed(host);
    host.line_dir.clear();
  }
}

void lines_finish(CallLines& l) {
  bool asked = false;
  while (!l.children.empty()) {
    if (stop_requested() && !asked) {
      for (const LineChild& c : l.children) stop_child(c.pid);
      asked = true;
    }
    lines_serve(l, false);
    give_up_slice();
  }
  // The duplicate table the normal exit saves is the one the lines left. One line keeps its own:
  // it may hold marks a failed save has not written yet.
  if (l.max > 1) vtx_load(default_host());
}

}  // namespace kvn
