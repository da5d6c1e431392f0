// Program entry, run modes and the wait-for-calls loop.
#include "common/host.h"
#include "networker/networker.h"

#include <cctype>
#include <cstdlib>
#include <random>

#include "common/hostfiles.h"
#include "common/netlog.h"
#include "common/text.h"
#include "common/timekeeping.h"
#include "common/nodes.h"
#include "common/usage.h"
#include "platform/platform.h"
#include "protocol/answer.h"
#include "protocol/call_setup.h"
#include "serial/driver.h"
#include "serial/handshake.h"
#include "serial/modem.h"

namespace kvn {

namespace {

// In tenths of a second, the unit of wait_tenths and of WaitDeadline: 30 * 60 * 10.
constexpr uint32_t kDefaultWait = 18000;  // 30 minutes
constexpr int kEsc = 27;

struct CalloutWord {
  const char* word;
  int mode;
};
// The mode goes to callout_pass as it stands. 4 to 6 are the mail-only forms of 1 to 3, so
// callout_mail_ld (4) picks the nodes callout_ld (1) does.
const CalloutWord kCalloutWords[] = {
    {"callout_ld", 1},      {"callout_local", 2},      {"callout", 3},
    {"callout_mail_ld", 4}, {"callout_mail_local", 5}, {"callout_mail", 6},
};

const char kUsage[] =
    "Usage: KVNnetworker [MINUTES | callout | callout_local | callout_ld | callout_mail |\n"
    "                     callout_mail_local | callout_mail_ld]\n"
    "\n"
    "The network component of the host BBS, run in the host directory (krvntabl.sys).\n"
    "  (none)       wait 30 minutes for calls, making a callout pass every few minutes\n"
    "  MINUTES      wait that many minutes for calls\n"
    "  callout      one callout pass over every node with something to do, then exit\n"
    "  callout_local, callout_ld        only local, only long-distance nodes\n"
    "  callout_mail, callout_mail_local, callout_mail_ld   the same, mail only\n"
    "Any other first argument is logged as \"Bad cmd arg\" and ends the run.\n"
    "While waiting: ESC ends the wait, C starts a callout pass. SIGTERM or SIGHUP stop in order.\n"
    "\n"
    "The line of #comport N comes from the environment variable KVN_COM<N+1>:\n"
    "  stdio                     standard input and output (a handed-over call)\n"
    "  tty:DEVICE[,clocal]       a serial port with a modem (clocal: a null-modem cable)\n"
    "  tcp:listen=ADDR:PORT[,OPTION...]   the built-in virtual modem over TCP; options:\n"
    "    phonebook=FILE   numbers ATD may dial: NUMBER HOST:PORT [telnet] [tls] [cert=..] ...\n"
    "    speed=BPS        the speed CONNECT reports     throttle   pace data at that speed\n"
    "    telnet           telnet on every call          tls        TLS on every call\n"
    "    cert=FILE        own certificate (PEM)         key=FILE   its private key\n"
    "    ca=FILE          the trust file for the other side's certificate\n"
    "Unset, port N is tty:/dev/ttyS<N>. `kvnhost check --config` checks netconfg.inp and the line.\n"
    "\n"
    "Exit status: 0 for a normal end, a configuration error and a crash; 1 when a host file or\n"
    "netconfg.inp is missing; 2 when the table file is missing or refused. The outcome of a run\n"
    "is in the net log (PeeKLeDGeR lists it) and, after a crash, in the file \"netcrash\".\n";

// The signed decimal value at the start of `s`, its magnitude held below kMaxWaitMinutes + 1 so
// that no count of digits can overflow it.
long leading_minutes(const char* s) {
  while (std::isspace(static_cast<unsigned char>(*s))) ++s;
  bool negative = *s == '-';
  if (*s == '-' || *s == '+') ++s;
  long v = 0;
  while (std::isdigit(static_cast<unsigned char>(*s))) {
    v = v * 10 + (*s++ - '0');
    // Held down at each digit, not once at the end, so v * 10 + 9 stays at 65549 or less. "99999"
    // reaches 9999, drops to 6554, and after its last digit drops to 6554 again. The loop still
    // eats every digit.
    if (v > static_cast<long>(kMaxWaitMinutes)) v = kMaxWaitMinutes + 1;
  }
  return negative ? -v : v;
}

// The wait for calls can be longer than one timer covers (6553.5 s), so it adds up the time of
// day that has passed between looks, across midnight, against its total.
struct WaitDeadline {
  // All three are in tenths: total is the wait asked for, spent what has passed so far, mark the
  // time of day at the last look.
  uint32_t total = 0;
  uint32_t spent = 0;
  uint32_t mark = 0;
};

void start_deadline(WaitDeadline& d, uint32_t tenths) {
  d.total = tenths;
  d.spent = 0;
  d.mark = time_of_day();
}

// Not a plain test: each call moves spent and mark forward. Two looks must be less than a day
// apart, as whole days between them drop out of the remainder.
bool deadline_open(WaitDeadline& d) {
  uint32_t now_tenths = time_of_day();
  // A day is added before the subtraction so that the unsigned value can't go below zero past
  // midnight. With a mark 10 tenths before midnight and now 10 tenths after it, the sum gives 20.
  d.spent += (now_tenths + kTenthsPerDay - d.mark) % kTenthsPerDay;
  d.mark = now_tenths;
  return d.spent < d.total;
}

// The next automatic pass comes 5 to 241 seconds later, spread by the second of the minute.
void restart_callout_timer(Timer& next) {
  // Second 0 gives 50 tenths, second 59 gives 2410; both fit the timer's 16 bits.
  start_timer(next, static_cast<uint16_t>(now().second * 40 + 50));
}

// Two nodes that called each other at the same moment must not meet again at the next pass: each
// waits a random while of its own, then tries that node first.
struct BackOff {
  // The node of the last collision, -1 for none, and how many back-offs in a row it has had.
  int node = -1;
  int times = 0;
  // Seeded for each run from the system, so that two nodes running this same code don't draw the
  // same waits.
  std::minstd_rand random{std::random_device{}()};
};

// After a pass: the usual 5 to 241 seconds, or the back-off when its call collided.
void after_pass(Callouts& passes, BackOff& b, int collided, Timer& next) {
  // With kBackOffTries at 3, the first three collisions in a row with one node each get a
  // back-off. The fourth finds times at 3, clears the count and takes the usual timer.
  if (collided < 0 || (collided == b.node && b.times >= kBackOffTries)) {
    b.node = -1;
    b.times = 0;
    restart_callout_timer(next);
    return;
  }
  // A collision with another node starts its own count at 1.
  b.times = collided == b.node ? b.times + 1 : 1;
  b.node = collided;
  std::uniform_int_distribution<int> spread(kBackOffMin, kBackOffMax);
  start_timer(next, static_cast<uint16_t>(spread(b.random)));
  int count = nodes_known(default_host());
  // next holds the node last considered, so it is set one before the node to try first. Adding
  // count keeps node 0 from giving -1: with 5 nodes it gives 4.
  passes.next = static_cast<uint16_t>((collided + count - 1) % count);
}

}  // namespace

RunMode parse_run_mode(int argc, const char* const* argv) {
  RunMode r;
  if (argc < 2) {
    r.wait_tenths = kDefaultWait;
    return r;
  }
  const char* arg = argv[1];
  // "-5" means 5 minutes. 0 stands for both "0" and text without leading digits, so "0" goes on to
  // the callout words, matches none and ends as a bad argument.
  long minutes = std::labs(leading_minutes(arg));
  if (minutes != 0) {
    if (minutes > static_cast<long>(kMaxWaitMinutes)) minutes = kMaxWaitMinutes;
    r.wait_tenths = static_cast<uint32_t>(minutes) * 600;
    return r;
  }
  for (const auto& w : kCalloutWords) {
    if (equal_nocase(arg, w.word)) {
      r.kind = RunMode::callout;
      r.mode = w.mode;
      return r;
    }
  }
  r.kind = RunMode::bad_argument;
  return r;
}

void wait_for_calls(Callouts& passes, uint32_t tenths, CallLines* lines) {
  bool many = lines && lines->max > 1;
  WaitDeadline deadline;
  start_deadline(deadline, tenths);
  Timer next_callout;
  // A timer of 0 is due at once, so the first callout pass comes in the first turn of the loop,
  // after the look for callers.
  start_timer(next_callout, 0);
  BackOff back_off;
  RingWatch ring;
  service_notify("READY=1");
  reporting_now(default_host(), "waiting for calls");
  // Looked at only between turns: a call or pass under way on this line runs to its end even when
  // the wait is over.
  while (deadline_open(deadline) && !stop_requested()) {
    service_watchdog();
    int key = poll_key();
    if (key == kEsc) break;
    if (many) {
      lines_serve(*lines);
    } else {
      // A new Call for each turn, so nothing of one caller's state reaches the next. The ring
      // watch lives outside the loop because a ring is followed over several turns.
      Call call(default_host(), line_failed);
      if (check_for_call(ring, call)) {
        answer_net_call(call);
        reporting_call_end(call.host);
        reporting_now(default_host(), "waiting for calls");
      }
    }
    if (time_left(next_callout) == 0 || key == 'c' || key == 'C') {
      // A pass started with C counts like an automatic one: it restarts the timer, and its
      // collision enters the back-off.
      after_pass(passes, back_off, callout_pass(passes, 0, lines, &ring), next_callout);
      reporting_now(default_host(), "waiting for calls");
    }
    give_up_slice();
  }
}

namespace {

void run(int argc, const char* const* argv) {
  if (argc >= 2) answer_help_or_version(argv[1], "KVNnetworker", kNetworkerVersion, kUsage);
  serial_claim_console();
  say("\nKorvane-86e KVNnetworker %s\n", kNetworkerVersion);
  RunMode run = parse_run_mode(argc, argv);
  // Said before the line and the modem are tried; the event is logged once the log is open.
  if (run.kind == RunMode::bad_argument) {
    say_error("KVNnetworker: bad argument \"%s\" (MINUTES or a callout word; see --help)\n",
              argv[1]);
  }
  // With a carrier already up, the run serves that one caller and ends; the run mode is not looked
  // at.
  if (startup()) {
    Call call(default_host(), line_failed);
    service_notify("READY=1\nSTATUS=answering a handed-over call");
    limit_unidentified_caller(call);
    if (answer_sync(call.line(), 20)) answer_net_call(call);
    reporting_call_end(call.host);
    modem_hangup(call.line(), call.host);
    normal_end(0);
  }
  CallLines lines;
  lines_open(lines);
  Callouts passes;
  switch (run.kind) {
    case RunMode::wait_for_calls: wait_for_calls(passes, run.wait_tenths, &lines); break;
    case RunMode::callout:
      service_notify("READY=1\nSTATUS=callout pass");
      // The node returned is dropped, since a single pass has no later one to back off for.
      callout_pass(passes, run.mode, &lines);
      break;
    case RunMode::bad_argument: netlog_event(default_host(), as_notice(kEvBadArgument), "%s", argv[1]); break;
  }
  // Every line must have ended before the normal exit writes the table file back and closes the
  // host files.
  lines_finish(lines);
  normal_end(0);
}

}  // namespace

// An end from any depth of the run arrives here as a thrown ProgramEnd. The run's own objects,
// such as its Call and CallLines, are already gone when networker_end starts the exit.
int networker_main(int argc, const char* const* argv) {
  try {
    run(argc, argv);
  } catch (const ProgramEnd& end) {
    return networker_end(end);
  }
  return program_status(0);
}

}  // namespace kvn
