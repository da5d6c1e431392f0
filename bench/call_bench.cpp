// A whole call of the demo's kind between two networkers (Bravo calls Alpha: handshake,
// identification, password, block-size upgrade, reversal with Alpha's own password, both ends):
//  - the two sides in two processes of this program joined by a socketpair, from the handshake on,
//    timed beside the waits the protocol still prescribes for it, and beside the same call with
//    every receive's pause forced back to the whole second;
//  - the caller's whole run (KVNnetworker callout, start to exit) against a waiting KVNnetworker,
//    the two on the virtual modem.
//
// Usage: call_bench [RUNS]   (default 3)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/host.h"
#include "common/hostfiles.h"
#include "common/netconfig.h"
#include "common/netlog.h"
#include "common/nodes.h"
#include "common/tables.h"
#include "common/timekeeping.h"
#include "exchange/command.h"
#include "exchange/exchange.h"
#include "networker/networker.h"
#include "platform/platform.h"
#include "protocol/answer.h"
#include "protocol/call_setup.h"
#include "protocol/calling.h"
#include "rooms/rooms.h"
#include "serial/driver.h"
#include "serial/handshake.h"
#include "tools/hostkit/hostkit.h"
#include "transfer/xmodem.h"
#include "two_networkers.h"

namespace kvn {
namespace {

// The waits the protocol prescribes on the call's critical path, in seconds. The answering side's
// second before its first sync window runs beside the caller's settling read; on a socket every
// receive starts once its own output has left, so it adds nothing here.
constexpr double kSettleRead = 1.0;      // the caller's read of the connect report's rest
constexpr double kAckPause = 0.1;        // before the caller's ACK
constexpr double kCarrierConfirm = 0.5;  // the hang-up's test of the dropped carrier
constexpr double kFullReceivePause = 1.0;
// identification; password, upgrade, reversal (command and reply each); the reversed side's
// password and its NET_END with reply; the caller's NET_END without reply.
constexpr int kTransfers = 1 + 2 * 3 + 2 * 2 + 1;

void open_host(const std::string& dir) {
  if (chdir(dir.c_str()) != 0) std::exit(1);
  reset_run_state();
  open_host_data(default_host(), false);
  read_room(default_host(), 0);
}

void quiet_console() {
  fflush(stdout);
  int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, 1);
  close(null_fd);
}

// One call; the caller's seconds from the start of the handshake to the end of its script, or a
// negative value when the call did not go as the demo's does.
double one_call(const std::string& alpha, const std::string& bravo) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(sv[0]);
    quiet_console();
    open_host(alpha);
    serial_attach_fd(0, sv[1]);
    Call call(default_host(), line_failed);
    if (answer_sync(call.line(), 20)) answer_net_call(call);
    host_files_close(default_host());
    _exit(0);
  }
  close(sv[1]);
  open_host(bravo);
  serial_attach_fd(0, sv[0]);
  Call call(default_host(), line_failed);
  load_node(default_host(), call.node, 0);
  auto t0 = std::chrono::steady_clock::now();
  bool ok = call_sync(call.line(), default_host());
  if (ok) send_net_id(call);
  ok = ok && com_carrier(call.line());
  if (ok) {
    call.today_day = today();
    do_send_cmds(call, false);
  }
  auto t1 = std::chrono::steady_clock::now();
  waitpid(pid, nullptr, 0);
  serial_reset();
  host_files_close(default_host());
  if (!ok) return -1;
  return std::chrono::duration<double>(t1 - t0).count();
}


struct Series {
  int good = 0;
  double total = 0, best = 1e9, worst = 0;
  void add(double s) {
    ++good;
    total += s;
    if (s < best) best = s;
    if (s > worst) worst = s;
  }
  double mean() const { return good ? total / good : 0; }
};

Series in_process_calls(const std::string& work, int runs, bool full_pause) {
  if (full_pause) {
    setenv("KVN_BENCH_FULL_RECEIVE_PAUSE", "1", 1);
  } else {
    unsetenv("KVN_BENCH_FULL_RECEIVE_PAUSE");
  }
  int saved_stdout = dup(1);
  Series s;
  for (int i = 0; i < runs; ++i) {
    quiet_console();
    double t = one_call(work + "/alpha", work + "/bravo");
    fflush(stdout);
    dup2(saved_stdout, 1);
    if (t < 0) {
      std::printf("  run %d: the call failed\n", i + 1);
      continue;
    }
    std::printf("  run %d: %.3f s\n", i + 1, t);
    s.add(t);
  }
  close(saved_stdout);
  unsetenv("KVN_BENCH_FULL_RECEIVE_PAUSE");
  return s;
}

}  // namespace
}  // namespace kvn

int main(int argc, char** argv) {
  using namespace kvn;
  int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  if (runs < 1) runs = 1;
  std::string work = bench::make_work_dir("callbench");
  if (work.empty()) return 1;
  bench::make_demo_hosts(work + "/alpha", work + "/bravo", "");

  double prescribed = kSettleRead + kAckPause + kCarrierConfirm;
  std::printf("whole call (demo's kind) over a socketpair, from the handshake on:\n");
  Series quick = in_process_calls(work, runs, false);
  std::printf("full receive pause forced (KVN_BENCH_FULL_RECEIVE_PAUSE=1):\n");
  Series full = in_process_calls(work, runs, true);
  bench::remove_tree(work);
  if (quick.good == 0) return 1;
  std::printf("call: mean %.3f s, best %.3f s, worst %.3f s, %d run(s) (target at most 3 s)\n",
              quick.mean(), quick.best, quick.worst, quick.good);
  std::printf("prescribed waits: %.3f s (settle %.1f s, ACK pause %.1f s, carrier confirmation %.1f s)\n",
              prescribed, kSettleRead, kAckPause, kCarrierConfirm);
  std::printf("ratio to the prescribed waits: %.3f; beyond them %.3f s, %.3f s a transfer (on the "
              "socketpair a receiver looks, without waiting, that an EOT stands alone)\n",
              quick.mean() / prescribed, quick.mean() - prescribed, (quick.mean() - prescribed) / kTransfers);
  if (full.good) {
    double full_prescribed = prescribed + kTransfers * kFullReceivePause;
    std::printf("with the full pause: mean %.3f s; its prescribed waits %.3f s (%d transfers x %.1f s more), "
                "ratio %.3f\n",
                full.mean(), full_prescribed, kTransfers, kFullReceivePause, full.mean() / full_prescribed);
  }

  std::printf("the caller's whole run, KVNnetworker callout against a waiting KVNnetworker on the "
              "virtual modem:\n");
  Series whole;
  for (int i = 0; i < runs; ++i) {
    bench::CallRun r = bench::run_networker_call(false, nullptr);
    if (!r.ok) {
      std::printf("  run %d: failed (%s)\n", i + 1, r.why.c_str());
      continue;
    }
    std::printf("  run %d: %.3f s (the call itself %.3f s, %d transfers)\n", i + 1, r.whole_run, r.call,
                r.transfers);
    whole.add(r.whole_run);
  }
  if (whole.good == 0) return 1;
  std::printf("whole run: mean %.3f s, best %.3f s, worst %.3f s (target at most 8 s)\n", whole.mean(),
              whole.best, whole.worst);
  return 0;
}
