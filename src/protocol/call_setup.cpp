// Answering a ring and placing a call.
#include "common/host.h"
#include "protocol/call_setup.h"

#include "common/calllog.h"
#include "common/callstate.h"
#include "common/hostfiles.h"
#include "common/netconfig.h"
#include "common/netlog.h"
#include "common/nodes.h"
#include "common/tables.h"
#include "common/text.h"
#include "common/timekeeping.h"
#include "exchange/exchange.h"
#include "platform/platform.h"
#include "protocol/calling.h"
#include "serial/driver.h"
#include "serial/handshake.h"
#include "serial/modem.h"
#include "transfer/xmodem.h"

namespace kvn {

namespace {

constexpr uint16_t kAnswerCarrierTenths = 300;
constexpr size_t kDialCommandMax = 255;
constexpr uint16_t kSomethingWaiting =
    kNodeMailWaiting | kNodeFileRequests | kNodeFilesToSend | kNodeRouteMail | kNodePoll;

// substr throws when the start lies past the end, so a node id that is too short yields an empty
// part here instead.
std::string part(const std::string& s, size_t from, size_t count = std::string::npos) {
  return from < s.size() ? s.substr(from, count) : std::string();
}

// The number to dial from a node id: the local part alone when the area codes agree.
std::string dial_number(const std::string& node_id, const std::string& own_id) {
  // Characters 3 to 5 are the area code. For "US 612 5551234", a node in 612 dials " 5551234", and
  // one in 415 dials "1 612 5551234".
  if (equal_nocase(part(node_id, 3, 3).c_str(), part(own_id, 3, 3).c_str())) return part(node_id, 6);
  return "1" + part(node_id, 2);
}

bool shared_room_has_news(const Host& host, const NetNode& n) {
  for (int i = 0; i < kSharedRooms; ++i) {
    uint16_t gen = n.room_gen(i);
    if (gen == 0) continue;
    uint16_t room = n.room_number(i);
    if (room >= host.roomtab.size()) continue;  // a damaged entry names no room
    if (host.roomtab[room].gen() == gen && host.roomtab[room].high() > n.room_lastmess(i)) return true;
  }
  return false;
}

}  // namespace

void limit_unidentified_caller(Call& call) {
  com_limit_answer(call.line(), call.host, kIdentifySeconds, kSilentCallerSeconds);
}

bool answer_call(Call& call) {
  call.xfer.stream = false;  // streaming is agreed anew in every call
  call.xfer.acks_owed = 0;
  modem_pause(call.line(), 7);  // the rest of a physical modem's ring report
  while (com_char_ready(call.line())) com_getc(call.line());
  if (call.host.netconfig.modem_answer[0]) modem_send(call.line(), call.host, call.host.netconfig.modem_answer);
  Timer t;
  start_timer(t, kAnswerCarrierTenths);
  while (!com_carrier(call.line()) && time_left(t) && !stop_requested()) give_up_slice();
  if (!com_carrier(call.line())) return false;
  limit_unidentified_caller(call);
  if (answer_speed_search(call.line(), call.host)) return true;
  modem_reset(call.line(), call.host);
  call.xfer.mode = 'X';
  return false;
}

std::string dial_command(const Host& host, const NodeRecord& node) {
  std::string cmd = node.dial_string();
  if (!cmd.empty()) {
    cmd += '\r';
  } else {
    cmd = std::string(host.netconfig.dial_prefix) + dial_number(node.id(), host.cfg.node_id()) +
          host.netconfig.dial_suffix;
  }
  if (cmd.size() > kDialCommandMax) cmd.resize(kDialCommandMax);
  return cmd;
}

namespace {

// The node's record, "Calling", and every call starting in 128-byte blocks.
void begin_call(Call& call, int index) {
  load_node(call.host, call.node, index);
  report_calling(call.host, call.node.rec.id());
  netlog_event(call.host, kEvCalling, "%s", call.node.rec.name().c_str());
  call.xfer.mode = 'X';
  call.xfer.stream = false;
  call.xfer.acks_owed = 0;
}

// The line's own words for a failure follow the result event as a text event of their own.
void call_failed(Call& call, NetEvent e) {
  netlog_event(call.host, e);
  std::string why = com_failure_reason(call.line());
  if (!why.empty()) netlog_event(call.host, kEvText, "%s", why.c_str());
}

// From the handshake to the end of the calling script, on a line connected to the node.
CallOutcome carry_connected(Call& call) {
  std::string name = call.node.rec.name();
  bool linked = call_sync(call.line(), call.host);
  if (linked) send_net_id(call);
  if (!linked || !com_carrier(call.line())) {
    modem_hangup(call.line(), call.host);
    call_failed(call, kEvNotStable);
    return CallOutcome::collided;
  }
  if (call.before_exchange && !call.before_exchange(call)) {
    modem_hangup(call.line(), call.host);
    return CallOutcome::collided;
  }
  calllog_event(call.host, kCallTo, name);
  call.node_name = name;
  call.host.call_node_name = call.node_name;
  netlog_event(call.host, kEvStable);
  call.today_day = today();
  do_send_cmds(call);
  calllog_event(call.host, kCallEnded, "");
  return CallOutcome::done;
}

CallOutcome carry_call(Call& call, int index) {
  begin_call(call, index);
  int k = modem_dial(call.line(), call.host, call.node.rec.speed(), dial_command(call.host, call.node.rec));
  int type = k == kDialTimedOut ? static_cast<int>(kResultNoCarrier) : call.host.netconfig.results[k].code;
  switch (type) {
    case kResultNoDialtone: call_failed(call, kEvNoDialtone); return CallOutcome::not_answered;
    case kResultNoCarrier: call_failed(call, kEvNoCarrier); return CallOutcome::not_answered;
    case kResultBusy: call_failed(call, kEvBusy); return CallOutcome::collided;
    default: break;
  }
  KVN_DEBUG_EVENT(call.host, kDebugCommunication, ">%dbps", type * 10);
  if (!call.host.netconfig.lock_dte()) com_set_speed(call.line(), type);
  return carry_connected(call);
}

}  // namespace

// One call, from "Calling" to its end, is held to its share of the net log and the Aide room.
CallOutcome call_node(Call& call, int index) {
  netlog_call_begin(call.host);
  CallOutcome outcome = carry_call(call, index);
  netlog_call_end(call.host);
  return outcome;
}

CallOutcome call_connected_node(Call& call, int index) {
  netlog_call_begin(call.host);
  begin_call(call, index);
  CallOutcome outcome = carry_connected(call);
  netlog_call_end(call.host);
  return outcome;
}

bool node_callable(Host& host, int index, int mode) {
  if (index < 0 || index >= nodes_known(host)) return false;
  const NetNode n = host.nettab[index];
  uint16_t flags = n.flags();
  if (!(flags & kNodeInUse) || (flags & kNodeHold)) return false;
  bool daily_rule = mode >= 0;
  if (mode < 0) mode = -mode;
  bool local = flags & kNodeLocal;
  if ((mode == 2 || mode == 5) && !local) return false;
  if ((mode == 1 || mode == 4) && local) return false;
  if (daily_rule && (flags & kNodeOnceADay) && n.last_call_day() == today()) return false;
  if (flags & kSomethingWaiting) return true;
  return shared_room_has_news(host, n);
}

}  // namespace kvn
