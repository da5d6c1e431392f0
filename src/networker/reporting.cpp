// What the networker tells the sysop besides the net log: the call state file (what it does now,
// how the last call with each neighbour ended and why), the service manager's STATUS and
// watchdog, and the progress of long transfers on the console.
#include <unistd.h>

#include <cstdio>

#include "common/callstate.h"
#include "common/events.h"
#include "common/host.h"
#include "common/hostfiles.h"
#include "common/netlog.h"
#include "common/tables.h"
#include "networker/networker.h"
#include "platform/platform.h"

namespace kvn {

namespace {

constexpr uint32_t kProgressAfterTenths = 50;  // a transfer shorter than this shows nothing
constexpr uint32_t kProgressEveryTenths = 50;  // at most one line in this time

struct Reporting {
  bool on = false;
  std::string path;
  CallState state;
  // The call in progress.
  bool in_call = false;
  bool connected = false;
  NeighbourOutcome call;
  // The id of the node the next Calling event is for.
  std::string calling_id;
  // The progress of the transfer in progress.
  uint32_t transfer_tenths = 0;
  uint32_t shown_tenths = 0;
  bool shown = false;
};
Reporting rep;

void save() {
  if (rep.on) write_call_state(rep.path, rep.state);
}

void set_now(const std::string& text) {
  rep.state.now = text;
  rep.state.now_when = local_time_text();
  save();
  service_notify("STATUS=" + text);
}

std::string display(int type, const std::string& text) { return event_display_text(type, text); }

void begin(const char* direction, const std::string& id, const std::string& name) {
  rep.in_call = true;
  rep.connected = false;
  rep.call = NeighbourOutcome{};
  rep.call.id = id;
  rep.call.name = name;
  rep.call.direction = direction;
}

void fail(const char* outcome, const std::string& reason) {
  rep.call.outcome = outcome;
  rep.call.reason = reason;
}

// "Name (id)" of a "Call from" event.
void split_caller(const std::string& text, std::string& name, std::string& id) {
  size_t open = text.rfind(" (");
  if (open == std::string::npos || text.back() != ')') {
    name = id = text;
    return;
  }
  name = text.substr(0, open);
  id = text.substr(open + 2, text.size() - open - 3);
}

void on_calling(const std::string& id) { rep.calling_id = id; }

void on_event(int type, const std::string& text) {
  service_watchdog();  // a call that logs is alive, however long it lasts
  const std::string& peer = rep.call.name;
  switch (type) {
    case kEvCalling:
      begin("to", rep.calling_id, text);
      set_now("calling " + text);
      return;
    case kEvCallFrom:
    case kEvCallFromNew: {
      std::string name, id;
      split_caller(text, name, id);
      begin("from", id, name);
      rep.connected = true;
      rep.call.outcome = "completed";
      set_now("call from " + name);
      return;
    }
    case kEvBadId: {
      // "=name=id=" of a caller whose identification was refused.
      std::vector<std::string> parts;
      size_t from = 1;
      while (from < text.size()) {
        size_t eq = text.find('=', from);
        if (eq == std::string::npos) eq = text.size();
        parts.push_back(text.substr(from, eq - from));
        from = eq + 1;
      }
      begin("from", parts.size() > 1 ? parts[1] : text, parts.empty() ? text : parts[0]);
      fail("refused", "identification refused: " + display(type, text));
      return;
    }
    default: break;
  }
  if (!rep.in_call) return;
  switch (type) {
    case kEvNoDialtone: fail("no-dialtone", ""); return;
    case kEvNoCarrier: fail("no-carrier", ""); return;
    case kEvBusy: fail("busy", ""); return;
    case kEvNotStable: fail("not-stable", ""); return;
    case kEvText:
      // The call set-up follows a failed dial with the reason the line knew.
      if (!rep.connected && !rep.call.outcome.empty() && rep.call.reason.empty()) {
        rep.call.reason = text;
      }
      return;
    case kEvStable:
      rep.connected = true;
      rep.call.outcome = "completed";
      set_now("in a call with " + peer);
      return;
    case kEvCarrierLost: case kEvRcvFailed: case kEvGetCmdFailed: case kEvSendStartFailed:
    case kEvSendEndError: case kEvRcvMailFailed: case kEvRcvMsgFailed:
      if (rep.connected && rep.call.outcome == "completed") fail("carrier-lost", display(type, text));
      return;
    case kEvMailRefusedPw: case kEvFileRefusedPw: case kEvRoomRefusedPw:
      if (rep.call.outcome == "completed") fail("refused", display(type, text));
      return;
    case kEvMailSendStart: set_now("sending mail to " + peer); return;
    case kEvRouteMailSendStart: set_now("sending routed mail to " + peer); return;
    case kEvRoomSendStart: set_now("sending rooms to " + peer); return;
    case kEvRoomRcvStart: set_now("receiving room " + text + " from " + peer); return;
    case kEvStartRcv: set_now("receiving " + text + " from " + peer); return;
    case kEvStartSend: case kEvSending: set_now("sending " + text + " to " + peer); return;
    case kEvReversal: set_now("in a call with " + peer + ", reversed"); return;
    default: return;
  }
}

// What a transfer moves, as a sysop says it.
std::string transfer_what(const TransferProgress& p) {
  const std::string& peer = rep.call.name.empty() ? std::string("the other node") : rep.call.name;
  std::string what;
  if (p.name == "mail.$$$") {
    what = "mail";
  } else if (p.name.rfind("msg.", 0) == 0) {
    what = "room messages";
  } else if (!p.name.empty()) {
    what = p.name;
  } else if (p.sending && rep.state.now.rfind("sending ", 0) == 0) {
    return rep.state.now;
  }
  if (p.sending) return "sending " + (what.empty() ? std::string() : what + " ") + "to " + peer;
  return "receiving " + (what.empty() ? std::string() : what + " ") + "from " + peer;
}

void on_progress(const TransferProgress& p) {
  service_watchdog();
  if (p.tenths < rep.transfer_tenths) rep.shown = false;  // a new transfer
  rep.transfer_tenths = p.tenths;
  if (p.tenths < kProgressAfterTenths) return;
  if (rep.shown && p.tenths - rep.shown_tenths < kProgressEveryTenths) return;
  rep.shown = true;
  rep.shown_tenths = p.tenths;
  std::string what = transfer_what(p);
  std::string counts = progress_text(p);
  say("  %s: %s\n", what.c_str(), counts.c_str());
  std::string status = what;
  if (p.total > 0) status += " " + std::to_string(p.bytes >= p.total ? 100 : p.bytes * 100 / p.total) + " %";
  rep.state.now = status + " (" + counts + ")";
  rep.state.now_when = local_time_text();
  save();
  service_notify("STATUS=" + rep.state.now);
}

// The running totals of the neighbour in the call; null outside a call or before it is known.
NeighbourTotals* call_totals() {
  if (!rep.in_call || rep.call.id.empty()) return nullptr;
  return &rep.state.totals_of(rep.call.id);
}

// Counted in memory; the file takes them at its next write (an event, the call's end), not once
// per block.
void on_bytes(bool sending, uint64_t bytes) {
  if (NeighbourTotals* t = call_totals()) (sending ? t->bytes_sent : t->bytes_received) += bytes;
}

void on_moved(Moved what, bool sending, uint64_t count) {
  NeighbourTotals* t = call_totals();
  if (!t) return;
  if (what == Moved::letters) {
    (sending ? t->letters_sent : t->letters_received) += count;
  } else {
    (sending ? t->room_sent : t->room_received) += count;
  }
}

}  // namespace

void reporting_start() {
  rep = Reporting{};
  rep.path = net_path(default_host(), kCallStateFile);
  rep.state = read_call_state(rep.path);
  rep.state.pid = static_cast<long>(getpid());
  rep.state.started = local_time_text();
  rep.state.now = "starting";
  rep.state.now_when = rep.state.started;
  rep.on = true;
  save();
  CallReporter r;
  r.event = on_event;
  r.calling = on_calling;
  r.progress = on_progress;
  r.bytes = on_bytes;
  r.moved = on_moved;
  set_call_reporter(r);
}

void reporting_now(const std::string& text) {
  if (rep.on) set_now(text);
}

void reporting_call_end() {
  if (!rep.on || !rep.in_call) return;
  rep.in_call = false;
  if (rep.call.id.empty()) return;
  if (!rep.call.outcome.empty()) {
    NeighbourOutcome& n = rep.state.node(rep.call.id);
    n = rep.call;
    n.when = local_time_text();
  }
  save();  // the outcome and what the call moved
}

void reporting_stop() {
  if (!rep.on) return;
  reporting_call_end();
  set_call_reporter(CallReporter{});
  rep.state.pid = 0;
  rep.state.now.clear();
  save();
  rep.on = false;
}

}  // namespace kvn
