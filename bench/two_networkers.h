// Two KVNnetworker processes on this machine joined by the virtual modem on 127.0.0.1, for the
// call benchmarks: Alpha waits for calls, Bravo places one call (callout) to a tap that passes
// every byte on to Alpha, counts the transfers (an EOT answered by ACK ends one) and times the call
// from the connection to the hang-up.
#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "loopback.h"
#include "networker/networker.h"
#include "tools/hostkit/hostkit.h"

namespace kvn::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

inline std::string make_work_dir(const char* what) {
  std::string tmpl = std::string("/tmp/kvn-") + what + ".XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

inline void remove_tree(const std::string& dir) {
  std::string cmd = "rm -rf '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
}

// The demo's two hosts: each presents the password the other expects; Alpha has a poll waiting for
// Bravo, so it accepts the reversal and runs its own script, and never calls Bravo itself. Bravo
// dials `dial` (empty for a call set up by hand).
// `sizes` gives the message bases and the room table (its id and name are set here).
inline void make_demo_hosts(const std::string& alpha, const std::string& bravo, const std::string& dial,
                            const HostOptions& sizes = {}) {
  HostOptions a = sizes;
  a.id = "1-555-0100";
  a.name = "Alpha";
  hostkit_init(alpha, a);
  HostOptions b = sizes;
  b.id = "1-555-0200";
  b.name = "Bravo";
  hostkit_init(bravo, b);
  NodeSettings to_bravo;
  to_bravo.expect_pw = "bravo-secret";
  to_bravo.send_pw = "alpha-secret";
  to_bravo.flags = kNodePoll | kNodeNoCallout;
  hostkit_add_node(alpha, "1-555-0200", "Bravo", to_bravo);
  NodeSettings to_alpha;
  to_alpha.send_pw = "bravo-secret";
  to_alpha.expect_pw = "alpha-secret";
  to_alpha.flags = kNodePoll;
  to_alpha.dial = dial;
  hostkit_add_node(bravo, "1-555-0100", "Alpha", to_alpha);
}

// A networker in `dir` with its line on the virtual modem at `port`; its console into `out_fd`.
inline pid_t start_networker(const std::string& dir, const std::string& arg, int port, bool full_pause,
                             int out_fd) {
  std::string prog = bin_dir() + "/KVNnetworker";
  std::string line = "tcp:listen=127.0.0.1:" + std::to_string(port);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    setenv("KVN_COM1", line.c_str(), 1);
    if (full_pause) {
      setenv("KVN_BENCH_FULL_RECEIVE_PAUSE", "1", 1);
    } else {
      unsetenv("KVN_BENCH_FULL_RECEIVE_PAUSE");
    }
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(out_fd >= 0 ? out_fd : null_fd, 1);
    dup2(null_fd, 2);
    execl(prog.c_str(), prog.c_str(), arg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

struct CallRun {
  bool ok = false;
  double whole_run = 0;  // the caller's process, start to exit
  double call = 0;       // from the connection to the hang-up
  int transfers = 0;
  double per_transfer = 0;  // from the end of the first transfer to the end of the last, each
  std::string why;          // when not ok
};

// Counts the transfers in what passes: each direction is followed block by block (STX: 1029 bytes,
// SOH: 133, the CRC form both our nodes use), and an EOT where a block could start ends one. A
// streamed transfer sends its EOT behind its last block and may leave the ACK for later, so neither
// an EOT on its own nor its answer can be waited for. The end's time is the EOT's.
struct TransferCounter {
  int transfers = 0;
  Clock::time_point first_end, last_end;
  long in_block[2] = {0, 0};  // bytes of the current block still to come, each direction
  void burst(int from, const uint8_t* p, ssize_t n) {
    for (ssize_t i = 0; i < n; ++i) {
      if (in_block[from] > 0) {
        long k = std::min<long>(in_block[from], static_cast<long>(n - i));
        in_block[from] -= k;
        i += k - 1;
        continue;
      }
      if (p[i] == 0x02) {
        in_block[from] = 1028;
      } else if (p[i] == 0x01) {
        in_block[from] = 132;
      } else if (p[i] == 0x04) {
        last_end = Clock::now();
        if (transfers++ == 0) first_end = last_end;
      }
    }
  }
  // Seconds from the end of one transfer to the end of the next, on average.
  double per_transfer() const {
    return transfers > 1 ? std::chrono::duration<double>(last_end - first_end).count() / (transfers - 1) : 0;
  }
};

// Relays between the two ends until one closes; false when it could not be started.
inline bool relay_call(int caller, int answerer, TransferCounter& count) {
  int ends[2] = {caller, answerer};
  for (;;) {
    pollfd p[2] = {{caller, POLLIN, 0}, {answerer, POLLIN, 0}};
    if (poll(p, 2, 120000) <= 0) return false;
    for (int i = 0; i < 2; ++i) {
      if (!p[i].revents) continue;
      uint8_t buf[65536];
      ssize_t n = read(ends[i], buf, sizeof buf);
      if (n <= 0) return true;
      count.burst(i, buf, n);
      for (ssize_t done = 0; done < n;) {
        ssize_t w = write(ends[1 - i], buf + done, static_cast<size_t>(n - done));
        if (w <= 0) return true;
        done += w;
      }
    }
  }
}

// Reads the console pipe until `text` has appeared (true) or `seconds` pass.
inline bool await_console(int fd, std::string& seen, const char* text, double seconds) {
  auto t0 = Clock::now();
  while (seen.find(text) == std::string::npos) {
    double left = seconds - seconds_since(t0);
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

inline int exit_status(pid_t pid) {
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// One call of the demo's kind, with `prepare` run on the two fresh host directories first (the work
// the call is to carry) on hosts made with `sizes`. full_pause: both networkers wait the whole
// second before every receive.
inline CallRun run_networker_call(bool full_pause,
                                  const std::function<void(const std::string&, const std::string&)>& prepare,
                                  const HostOptions& sizes = {}) {
  CallRun run;
  std::string work = make_work_dir("callrun");
  int tap_port = 0;
  int tap = listen_loopback(tap_port);
  int alpha_port = free_port();
  int bravo_port = free_port();
  if (work.empty() || tap < 0 || alpha_port < 0 || bravo_port < 0) {
    run.why = "no work directory or ports";
    return run;
  }
  std::string alpha = work + "/alpha", bravo = work + "/bravo";
  make_demo_hosts(alpha, bravo, "ATDT127.0.0.1:" + std::to_string(tap_port), sizes);
  if (prepare) prepare(alpha, bravo);

  int console[2];
  if (pipe(console) != 0) return run;
  pid_t waiter = start_networker(alpha, "2", alpha_port, full_pause, console[1]);
  close(console[1]);
  std::string alpha_said;
  if (!await_console(console[0], alpha_said, "Net start", 20)) run.why = "Alpha did not start";

  TransferCounter count;
  pid_t caller = -1;
  if (run.why.empty()) {
    auto t0 = Clock::now();
    caller = start_networker(bravo, "callout", bravo_port, full_pause, -1);
    pollfd p{tap, POLLIN, 0};
    int from_bravo = poll(&p, 1, 60000) == 1 ? accept4(tap, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    auto connected = Clock::now();
    int to_alpha = from_bravo >= 0 ? connect_loopback(alpha_port) : -1;
    if (to_alpha < 0) {
      run.why = "the call did not come through";
    } else {
      relay_call(from_bravo, to_alpha, count);
      run.call = seconds_since(connected);
    }
    if (from_bravo >= 0) close(from_bravo);
    if (to_alpha >= 0) close(to_alpha);
    int status = exit_status(caller);
    run.whole_run = seconds_since(t0);
    if (run.why.empty() && status != 0) run.why = "Bravo ended with status " + std::to_string(status);
    if (run.why.empty() && !await_console(console[0], alpha_said, " Done", 20)) run.why = "Alpha never said Done";
  }
  kill(waiter, SIGTERM);
  exit_status(waiter);
  close(console[0]);
  close(tap);
  remove_tree(work);
  run.transfers = count.transfers;
  run.per_transfer = count.per_transfer();
  run.ok = run.why.empty() && run.transfers > 0;
  if (run.why.empty() && !run.ok) run.why = "no transfer was seen";
  return run;
}

}  // namespace kvn::bench
