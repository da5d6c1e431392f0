// A whole call of the demo's kind between two networkers (Bravo calls Alpha: handshake,
// identification, password, block-size upgrade, reversal with Alpha's own password, both ends),
// the two sides in two processes joined by a socketpair, timed beside the waits the protocol
// prescribes for the same sequence of transfers.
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

namespace kvn {
namespace {

// The prescribed waits on the call's critical path, in seconds.
constexpr double kSettleRead = 1.0;    // the caller's read of the connect report's rest
constexpr double kAckPause = 0.1;      // before the caller's ACK
constexpr double kReceiveStart = 1.0;  // every receive waits this long before its invitation
constexpr double kCarrierConfirm = 0.5;  // the hang-up's test of the dropped carrier
// identification; password, upgrade, reversal (command and reply each); the reversed side's
// password and its NET_END with reply; the caller's NET_END without reply.
constexpr int kTransfers = 1 + 2 * 3 + 2 * 2 + 1;

void open_host(const std::string& dir) {
  if (chdir(dir.c_str()) != 0) std::exit(1);
  reset_run_state();
  open_host_data(false);
  read_room(0);
}

void make_hosts(const std::string& alpha, const std::string& bravo) {
  HostOptions a;
  a.id = "1-555-0100";
  a.name = "Alpha";
  hostkit_init(alpha, a);
  HostOptions b;
  b.id = "1-555-0200";
  b.name = "Bravo";
  hostkit_init(bravo, b);
  NodeSettings to_bravo;
  to_bravo.expect_pw = "bravo-secret";
  to_bravo.send_pw = "alpha-secret";
  to_bravo.flags = kNodePoll | kNodeNoCallout;  // something for Bravo: the reversal is accepted
  hostkit_add_node(alpha, "1-555-0200", "Bravo", to_bravo);
  NodeSettings to_alpha;
  to_alpha.send_pw = "bravo-secret";
  to_alpha.expect_pw = "alpha-secret";
  to_alpha.flags = kNodePoll;
  hostkit_add_node(bravo, "1-555-0100", "Alpha", to_alpha);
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
    if (answer_sync(20)) answer_net_call();
    host_files_close();
    _exit(0);
  }
  close(sv[1]);
  open_host(bravo);
  serial_attach_fd(0, sv[0]);
  load_node(0);
  auto t0 = std::chrono::steady_clock::now();
  bool ok = call_sync();
  if (ok) send_net_id();
  ok = ok && com_carrier();
  if (ok) {
    today_day = today();
    do_send_cmds(false);
  }
  auto t1 = std::chrono::steady_clock::now();
  waitpid(pid, nullptr, 0);
  serial_reset();
  host_files_close();
  if (!ok) return -1;
  return std::chrono::duration<double>(t1 - t0).count();
}

}  // namespace
}  // namespace kvn

int main(int argc, char** argv) {
  using namespace kvn;
  int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  if (runs < 1) runs = 1;
  char tmpl[] = "/tmp/kvn-callbench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string work = tmpl;
  make_hosts(work + "/alpha", work + "/bravo");
  int saved_stdout = dup(1);

  double prescribed = kSettleRead + kAckPause + kTransfers * kReceiveStart + kCarrierConfirm;
  double total = 0, best = 1e9, worst = 0;
  int good = 0;
  for (int i = 0; i < runs; ++i) {
    quiet_console();
    double s = one_call(work + "/alpha", work + "/bravo");
    fflush(stdout);
    dup2(saved_stdout, 1);
    if (s < 0) {
      std::printf("run %d: the call failed\n", i + 1);
      continue;
    }
    std::printf("run %d: %.3f s\n", i + 1, s);
    ++good;
    total += s;
    if (s < best) best = s;
    if (s > worst) worst = s;
  }
  std::string cleanup = "rm -rf '" + work + "'";
  if (std::system(cleanup.c_str()) != 0) std::printf("could not remove %s\n", work.c_str());
  if (good == 0) return 1;
  double mean = total / good;
  std::printf("whole call (demo's kind), %d run(s): mean %.3f s, best %.3f s, worst %.3f s\n", good,
              mean, best, worst);
  std::printf("prescribed waits: %.3f s (%d transfers x %.1f s, settle %.1f s, ACK pause %.1f s, "
              "carrier confirmation %.1f s)\n",
              prescribed, kTransfers, kReceiveStart, kSettleRead, kAckPause, kCarrierConfirm);
  std::printf("ratio: %.3f (target at most 1.100)\n", mean / prescribed);
  return 0;
}
