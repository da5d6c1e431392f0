// What the networker tells the sysop besides the net log: the call state file (what it does now,
// how the last call with each neighbour ended and why), the service manager's STATUS and
// watchdog, and the progress of long transfers on the console.
#include <unistd.h>

#include <cstdio>
#include <memory>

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
constexpr uint32_t kWriteEveryTenths = 10;     // during a call the file is written at most this often

// The networker's reporter, held by the Host whose calls it reports, from reporting_start to
// reporting_stop.
struct Reporting : CallReporter {
  void event(int type, const std::string& text) override;
  void calling(const std::string& id) override;
  void progress(const TransferProgress& p) override;
  void bytes(bool sending, uint64_t bytes) override;
  void moved(Moved what, bool sending, uint64_t count) override;

  Host* host = nullptr;
  std::string path;
  CallState state;
  // Changed since the last write: outcomes (nodes) and what was moved (totals, as increments).
  // With several lines the file is another writer's too, and a write merges these into it.
  CallState unsaved;
  // During a call a write within kWriteEveryTenths of the last waits (dirty) for the next report
  // after it or the call's end.
  uint32_t written_at = 0;
  bool written = false, dirty = false;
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

void save(Reporting& rep) {
  rep.written_at = monotonic_tenths();
  rep.written = true;
  rep.dirty = false;
  int lock = rep.host->files.lines_lock;
  if (lock >= 0) {
    // Several lines: each line's process and the networker write the file.
    if (merge_call_state(rep.path, lock, rep.state, rep.unsaved) == 0) rep.unsaved = CallState{};
    return;
  }
  for (const auto& n : rep.unsaved.nodes) rep.state.node(n.id) = n;
  for (const auto& t : rep.unsaved.totals) add_totals(rep.state.totals_of(t.id), t);
  rep.unsaved = CallState{};
  write_call_state(rep.path, rep.state);
}

// A call's changes of what it does come many a second (each command, each transfer); outside a
// call the file is written at once, as the networker may then wait long without a report.
void save_soon(Reporting& rep) {
  if (rep.in_call && rep.written && monotonic_tenths() - rep.written_at < kWriteEveryTenths) {
    rep.dirty = true;
    return;
  }
  save(rep);
}

// A call's start is written at once: a dial may take long without a report.
void set_now(Reporting& rep, const std::string& text, bool at_once = false) {
  rep.state.now = rep.unsaved.now = text;
  rep.state.now_when = rep.unsaved.now_when = local_time_text();
  if (at_once) {
    save(rep);
  } else {
    save_soon(rep);
  }
  service_notify("STATUS=" + text);
}

std::string display(int type, const std::string& text) { return event_display_text(type, text); }

void begin(Reporting& rep, const char* direction, const std::string& id, const std::string& name) {
  rep.in_call = true;
  rep.connected = false;
  rep.call = NeighbourOutcome{};
  rep.call.id = id;
  rep.call.name = name;
  rep.call.direction = direction;
}

void fail(Reporting& rep, const char* outcome, const std::string& reason) {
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

void Reporting::calling(const std::string& id) { calling_id = id; }

void Reporting::event(int type, const std::string& text) {
  Reporting& rep = *this;
  service_watchdog();  // a call that logs is alive, however long it lasts
  if (rep.dirty) save_soon(rep);
  const std::string& peer = rep.call.name;
  switch (type) {
    case kEvCalling:
      begin(rep, "to", rep.calling_id, text);
      set_now(rep, "calling " + text, true);
      return;
    case kEvCallFrom:
    case kEvCallFromNew: {
      std::string name, id;
      split_caller(text, name, id);
      begin(rep, "from", id, name);
      rep.connected = true;
      rep.call.outcome = "completed";
      set_now(rep, "call from " + name, true);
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
      begin(rep, "from", parts.size() > 1 ? parts[1] : text, parts.empty() ? text : parts[0]);
      fail(rep, "refused", "identification refused: " + display(type, text));
      return;
    }
    default: break;
  }
  if (!rep.in_call) return;
  switch (type) {
    case kEvNoDialtone: fail(rep, "no-dialtone", ""); return;
    case kEvNoCarrier: fail(rep, "no-carrier", ""); return;
    case kEvBusy: fail(rep, "busy", ""); return;
    case kEvNotStable: fail(rep, "not-stable", ""); return;
    case kEvText:
      // The call set-up follows a failed dial with the reason the line knew.
      if (!rep.connected && !rep.call.outcome.empty() && rep.call.reason.empty()) {
        rep.call.reason = text;
      }
      return;
    case kEvStable:
      rep.connected = true;
      rep.call.outcome = "completed";
      set_now(rep, "in a call with " + peer);
      return;
    case kEvCarrierLost: case kEvRcvFailed: case kEvGetCmdFailed: case kEvSendStartFailed:
    case kEvSendEndError: case kEvRcvMailFailed: case kEvRcvMsgFailed:
      if (rep.connected && rep.call.outcome == "completed") fail(rep, "carrier-lost", display(type, text));
      return;
    case kEvMailRefusedPw: case kEvFileRefusedPw: case kEvRoomRefusedPw:
      if (rep.call.outcome == "completed") fail(rep, "refused", display(type, text));
      return;
    case kEvMailSendStart: set_now(rep, "sending mail to " + peer); return;
    case kEvRouteMailSendStart: set_now(rep, "sending routed mail to " + peer); return;
    case kEvRoomSendStart: set_now(rep, "sending rooms to " + peer); return;
    case kEvRoomRcvStart: set_now(rep, "receiving room " + text + " from " + peer); return;
    case kEvStartRcv: set_now(rep, "receiving " + text + " from " + peer); return;
    case kEvStartSend: case kEvSending: set_now(rep, "sending " + text + " to " + peer); return;
    case kEvReversal: set_now(rep, "in a call with " + peer + ", reversed"); return;
    default: return;
  }
}

// What a transfer moves, as a sysop says it.
std::string transfer_what(Reporting& rep, const TransferProgress& p) {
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

void Reporting::progress(const TransferProgress& p) {
  Reporting& rep = *this;
  service_watchdog();
  if (rep.dirty) save_soon(rep);
  if (p.tenths < rep.transfer_tenths) rep.shown = false;  // a new transfer
  rep.transfer_tenths = p.tenths;
  if (p.tenths < kProgressAfterTenths) return;
  if (rep.shown && p.tenths - rep.shown_tenths < kProgressEveryTenths) return;
  rep.shown = true;
  rep.shown_tenths = p.tenths;
  std::string what = transfer_what(rep, p);
  std::string counts = progress_text(p);
  say("  %s: %s\n", what.c_str(), counts.c_str());
  std::string status = what;
  if (p.total > 0) status += " " + std::to_string(p.bytes >= p.total ? 100 : p.bytes * 100 / p.total) + " %";
  rep.state.now = rep.unsaved.now = status + " (" + counts + ")";
  rep.state.now_when = rep.unsaved.now_when = local_time_text();
  save_soon(rep);
  service_notify("STATUS=" + rep.state.now);
}

// What the call moved since the last write; null outside a call or before its node is known.
NeighbourTotals* call_totals(Reporting& rep) {
  if (!rep.in_call || rep.call.id.empty()) return nullptr;
  return &rep.unsaved.totals_of(rep.call.id);
}

// Counted in memory; the file takes them at its next write (an event, the call's end), not once
// per block.
void Reporting::bytes(bool sending, uint64_t bytes) {
  if (NeighbourTotals* t = call_totals(*this)) (sending ? t->bytes_sent : t->bytes_received) += bytes;
  if (dirty) save_soon(*this);
}

void Reporting::moved(Moved what, bool sending, uint64_t count) {
  NeighbourTotals* t = call_totals(*this);
  if (!t) return;
  if (what == Moved::letters) {
    (sending ? t->letters_sent : t->letters_received) += count;
  } else {
    (sending ? t->room_sent : t->room_received) += count;
  }
}

}  // namespace

namespace {

// The networker's reporter of `host`: null before reporting_start and after reporting_stop.
Reporting* reporting_of(Host& host) { return dynamic_cast<Reporting*>(host.reporter.get()); }

}  // namespace

void reporting_start(Host& host) {
  auto made = std::make_unique<Reporting>();
  Reporting& rep = *made;
  rep.host = &host;
  rep.path = net_path(host, kCallStateFile);
  rep.state = read_call_state(rep.path);
  rep.state.pid = static_cast<long>(getpid());
  rep.state.started = local_time_text();
  rep.state.now = "starting";
  rep.state.now_when = rep.state.started;
  save(rep);
  host.reporter = std::move(made);
}

void reporting_now(Host& host, const std::string& text) {
  if (Reporting* rep = reporting_of(host)) set_now(*rep, text);
}

void reporting_call_end(Host& host) {
  Reporting* r = reporting_of(host);
  if (!r || !r->in_call) return;
  Reporting& rep = *r;
  rep.in_call = false;
  if (rep.call.id.empty()) return;
  if (!rep.call.outcome.empty()) {
    NeighbourOutcome& n = rep.unsaved.node(rep.call.id);
    n = rep.call;
    n.when = local_time_text();
  }
  save(rep);  // the outcome and what the call moved
}

void reporting_stop(Host& host) {
  Reporting* r = reporting_of(host);
  if (!r) return;
  reporting_call_end(host);
  r->state.pid = 0;
  r->state.now.clear();
  save(*r);
  host.reporter.reset();
}

}  // namespace kvn
