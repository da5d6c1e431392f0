// The networker's entry: banner, start-up, run mode, the wait-for-calls loop and the callout pass,
// and how a run of the networker ends (its normal exit and crash). Each call it places or answers
// gets a Call of its own.
#pragma once

#include <cstdint>
#include <vector>
#include <string>

#include "common/host.h"
#include "common/program_end.h"
#include "protocol/call.h"
#include "protocol/call_setup.h"
#include "serial/modem.h"

namespace kvn {

// What the callout passes of one run keep from pass to pass: held by the run (its wait loop).
struct Callouts {
  uint16_t next = 0;  // index of the node last considered by a pass
  // How a pass places its call: call_node of the call set-up (tests record the calls).
  CallOutcome (*place)(Call& call, int index) = call_node;
};

constexpr const char* kNetworkerVersion = "1.08(1)";

// What the first command-line argument asks for.
struct RunMode {
  enum Kind { wait_for_calls, callout, bad_argument } kind = wait_for_calls;
  uint32_t wait_tenths = 0;  // wait_for_calls
  int mode = 0;              // callout: 1 to 6
};
// No argument: wait 30 minutes. A number of minutes (leading blanks, a sign and the leading digits;
// the rest ignored) that is not 0: wait that long; a negative count is taken as its absolute value
// and the count is held to 1..kMaxWaitMinutes, so it can never wrap into a short or endless wait.
// Otherwise one of the six callout words, case ignored.
constexpr uint32_t kMaxWaitMinutes = 6553;
RunMode parse_run_mode(int argc, const char* const* argv);

// Start-up: handlers, tables, net log, host files, netconfg.inp, vortex table, driver, modem,
// "Net start", room 0. True when a carrier was present (the host handed over a caller).
bool startup();
// The part of start-up that loads the host's data without touching the line: the Aide-room notice
// as the net log's notice sink, the table file (deleted after loading when delete_table), the
// runner marker, the net log, the host data files, netconfg.inp. Tests and benchmarks that hold a
// call in-process use it too.
void open_host_data(Host& host, bool delete_table);
// Every owner's single instances back to their start (host tables, netconfg.inp settings, node,
// net log and its notice sink, serial lines, message base and notices, vortex table, mail), for
// in-process tests and benchmarks. The lines are closed; the host files are left as they are.
void reset_run_state();
// How the networker's main ends a run (common/program_end.h). Once start-up has begun, a normal
// exit logs "Net exit", closes the files, saves the vortex table and writes the table file back
// for code 0 (hangs up the line otherwise), status 0; a crash first leaves "netcrash" holding the
// code in hexadecimal and logs "*** NET CRASH %x". Any other end is the plain one. Returns the
// exit status.
int networker_end(const ProgramEnd& end);

// Answers calls and makes an automatic callout pass now and then until the wait is over, ESC is
// pressed or a stop is requested (SIGTERM, SIGHUP). Returns; the caller takes the normal exit.
// With several lines (`lines`), each caller and each call placed is served on a line of its own.
struct CallLines;
void wait_for_calls(Callouts& passes, uint32_t tenths, CallLines* lines = nullptr);
// One pass over the node table (mode 0: the automatic pass, which places one call at most; 1 to 6
// the callout words), each call it places mail-only for modes 4 to 6. Returns the node whose call
// met a busy line or failed its handshake (the last one), or -1. With several lines the pass
// places its calls on lines of their own, in the same order, as lines come free (callers are
// still answered meanwhile); it leaves out a node already in a call, and the node it returns is
// one whose call met a busy line since the last pass. A ring seen before the pass is forgotten.
int callout_pass(Callouts& passes, int mode, CallLines* lines = nullptr, RingWatch* ring = nullptr);
// After such a call in the wait loop the next automatic pass comes after a short random back-off
// (kBackOffMin to kBackOffMax tenths, within the loop's 5 to 241 seconds) and begins with that
// node, at most kBackOffTries times in a row for one node; then the usual timer holds again.
constexpr uint16_t kBackOffMin = 50, kBackOffMax = 300;
constexpr int kBackOffTries = 3;
// Watches for a ring; true once a ring was answered and the caller is linked (`call` then answers).
bool check_for_call(RingWatch& ring, Call& call);

// Several lines on the virtual modem (lines=N): each call in a process of its own (lines.cpp).
struct LineChild {
  int pid;
  int node;  // the node it calls; -1 for a caller it answers
  int slot;  // 0 to max-1: which line; each but the first (0) receives in a folder of its own
};
struct CallLines {
  int max = 1;
  std::vector<LineChild> children;
  int collided = -1;  // the last node whose call met a busy line or failed its handshake
};
// The modem's number of lines; more than one opens this process's lock file.
void lines_open(CallLines& l);
// Ended lines are reaped (and the node and room summaries re-read); waiting callers get a line
// each while one is free (take_callers), and the modem is told how many are in use.
void lines_serve(CallLines& l, bool take_callers = true);
// A call to `node` on a line of its own; false when every line is in use or the node is in a call.
bool lines_call(CallLines& l, int node, bool mail_only);
bool lines_node_busy(const CallLines& l, int node);
// In a line's process: descriptions of its own for the host files whose writers lock them.
void lines_reopen_locked_files(Host& host);
// Start-up: what the lines of a run killed or crashed mid-call left in their folders is delivered
// and merged, as the net directory's own work files are.
void lines_take_left_work(Host& host);
// Waits for every line to end (a stop request is passed on to them), then takes the duplicate
// table they left.
void lines_finish(CallLines& l);
// How a line's process ends after a crash or another end inside its call: "netcrash" and the
// crash event as a run's crash leaves them, but the table file stays the networker's. Returns the
// line's exit status.
int networker_line_end(const ProgramEnd& end);
// The call state file (common/callstate.h), the service manager's STATUS and the progress lines:
// started once the net directory is known, stopped by the normal exit. reporting_now says what
// the networker does now; reporting_call_end records how the call that just ended went.
// The reporter is host's (Host::reporter) meanwhile.
void reporting_start(Host& host);
void reporting_now(Host& host, const std::string& text);
void reporting_call_end(Host& host);
void reporting_stop(Host& host);

// The whole run; returns the exit status.
int networker_main(int argc, const char* const* argv);

}  // namespace kvn
