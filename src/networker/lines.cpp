// Several calls at once on one modem: each call in a process of its own.
//
// The state a call changes (the node, the rooms received, the command buffer, the message record)
// is still held by its folders for the whole process, so a call gets a copy of the process. What
// the calls share lives in the host's files, and one exchange at a time works on them: a line
// takes the host's lock byte once its caller is linked, re-reads what another line may have
// changed (node summaries, room summaries, the duplicate table, the message headers), carries the
// exchange and its stores through, and lets go. The links themselves, the slow part of a call,
// run side by side. The net log is written under a lock byte of its own. The networker itself
// only hands callers and nodes to lines; when a line ends it re-reads the node and room summaries
// so that the table file it writes back at the end holds what the lines did.
#include <algorithm>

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

namespace kvn {

namespace {

constexpr const char* kLockFile = "kvnlines.lck";
// How long a linked line waits for the exchange lock: less than the far side waits for its next
// block (30 s for the receiver's invitation), so a call given up is still ended in order.
constexpr uint32_t kExchangeWaitTenths = 200;
// A caller who hangs up before the line answers leaves nothing to wait for.
constexpr uint32_t kRingLimitTenths = 150;
constexpr int kChildDone = 0, kChildNotAnswered = 1, kChildCollided = 2;

void open_lock() {
  close_file(default_host().files.lines_lock);
  default_host().files.lines_lock = open_with_retries(net_path(default_host(), kLockFile), OpenMode::create);
}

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

// The node of the call (none yet when answering) is read again too: another line may have stored
// its record meanwhile.
bool take_exchange_lock(Call& call) {
  if (!lock_range_within(default_host().files.lines_lock, kLinesExchangeByte, 1, kExchangeWaitTenths)) {
    netlog_event(default_host(), kEvText, "%s", "every line busy with the host's files: call ended");
    return false;
  }
  refresh_summaries();
  if (call.node.index >= 0) load_node(default_host(), call.node, call.node.index);
  vtx_load(default_host());
  hdr_reload(default_host());
  return true;
}

bool exchange_gate(Call& call) { return take_exchange_lock(call); }

// The child's side: one line, one call, then the end of the process.
[[noreturn]] void serve_line(int caller, int node, bool mail_only) {
  int status = kChildDone;
  try {
    open_lock();
    // Descriptions of its own, so that the message files' store lock tells this line from the
    // networker and the other lines, as it tells the host BBS.
    close_file(default_host().msgs.fd);
    close_file(default_host().mail.fd);
    default_host().msgs.fd = open_host_file(kMsgFile);
    default_host().mail.fd = open_host_file(kMailFile);
    com_become_line(caller);
    Call call(default_host(), line_failed);
    call.before_exchange = exchange_gate;
    if (node >= 0) {
      delay(30);
      call.mail_only = mail_only;
      if (!stop_requested()) {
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
      if (answered && take_exchange_lock(call)) answer_net_call(call);
      if (answered) modem_hangup(default_host());
    }
  } catch (const ProgramEnd& end) {
    status = networker_line_end(end);
  }
  end_process(status);
}

void forget(CallLines& l, int pid, int status) {
  auto it = std::find_if(l.children.begin(), l.children.end(), [&](const LineChild& c) { return c.pid == pid; });
  if (it == l.children.end()) return;
  if (status == kChildCollided && it->node >= 0) l.collided = it->node;
  l.children.erase(it);
}

}  // namespace

void lines_open(CallLines& l) {
  l.max = com_lines();
  if (l.max > 1) open_lock();
}

bool lines_node_busy(const CallLines& l, int node) {
  return std::any_of(l.children.begin(), l.children.end(), [&](const LineChild& c) { return c.node == node; });
}

void lines_serve(CallLines& l, bool take_callers) {
  int status = 0;
  bool ended = false;
  while (int pid = reap_child(status)) {
    forget(l, pid, status);
    ended = true;
  }
  if (ended) {
    // What the lines wrote, read back under the lock so no line is half way through a record.
    if (lock_range_within(default_host().files.lines_lock, kLinesExchangeByte, 1, kExchangeWaitTenths)) {
      refresh_summaries();
      unlock_range(default_host().files.lines_lock, kLinesExchangeByte, 1);
    }
  }
  while (take_callers && static_cast<int>(l.children.size()) < l.max) {
    int fd = com_take_caller();
    if (fd < 0) break;
    int pid = fork_process();
    if (pid == 0) serve_line(fd, -1, false);
    close_file(fd);
    if (pid > 0) l.children.push_back({pid, -1});
  }
  com_set_lines_busy(static_cast<int>(l.children.size()));
}

bool lines_call(CallLines& l, int node, bool mail_only) {
  if (static_cast<int>(l.children.size()) >= l.max || lines_node_busy(l, node)) return false;
  int pid = fork_process();
  if (pid == 0) serve_line(-1, node, mail_only);
  if (pid < 0) return false;
  l.children.push_back({pid, node});
  com_set_lines_busy(static_cast<int>(l.children.size()));
  return true;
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
