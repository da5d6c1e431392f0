// A hub H and its leaves, real KVNnetworker processes on 127.0.0.1, with H's virtual modem holding
// 1, 4 or 8 lines:
//   - 30 and 60 leaves call H within 2 s, each with a letter for H's user and a room message; a
//     leaf that hears BUSY or fails its handshake calls again a second later;
//   - H's callout pass to 30 waiting leaves that each have a letter waiting on H.
// Printed: seconds until every leaf's call went through (the pass: until H's pass ended), calls a
// minute, BUSY results, failed handshakes ("Didn't stabilize"), H's CPU seconds (its lines
// included) and its largest resident set.
//
// HUB_BENCH_LINES="1 8" and HUB_BENCH_LEAVES="30" pick a part of the table.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/records.h"
#include "platform/platform.h"
#include "two_networkers.h"

namespace kvn::bench {
namespace {

std::string g_bin;

int run_quiet(const std::vector<std::string>& argv, const std::string& cwd = ".") {
  int st = 0;
  waitpid(spawn(argv, -1, -1, cwd), &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void kvnhost(const std::vector<std::string>& args) {
  std::vector<std::string> argv{g_bin + "/kvnhost"};
  argv.insert(argv.end(), args.begin(), args.end());
  if (run_quiet(argv) != 0) {
    std::string cmd;
    for (auto& a : args) cmd += " " + a;
    std::fprintf(stderr, "hub_bench: kvnhost%s failed\n", cmd.c_str());
    std::exit(1);
  }
}

pid_t networker(const std::string& dir, const std::string& arg, int port, const std::string& extra) {
  std::string line = "tcp:listen=127.0.0.1:" + std::to_string(port) + extra;
  return spawn({g_bin + "/KVNnetworker", arg}, -1, -1, dir, "KVN_COM1=" + line);
}

// Events of one type in a host's net log.
int events(const std::string& dir, int type) {
  std::vector<uint8_t> b;
  if (!read_whole_file(dir + "/net/netlog.sys", b) || b.size() < 2) return 0;
  int n = 0;
  size_t slots = (b.size() - 2) / NetLogRecord::kSize;
  for (size_t k = 0; k < slots; ++k) {
    NetLogRecord r;
    std::memcpy(r.data(), b.data() + 2 + k * NetLogRecord::kSize, NetLogRecord::kSize);
    if (r.type() == type) ++n;
  }
  return n;
}

struct Net {
  std::string root;
  std::string hub;
  int hub_port = 0;
  std::vector<std::string> leaves;
  std::vector<int> ports;
};

std::string leaf_id(int i) { return "1-555-" + std::to_string(2000 + i); }

// H and `n` leaves sharing room Chat, Ann on H, one user on each leaf; each leaf has a letter for
// Ann and a room message, H a letter for each leaf's user. `leaves_call`: the leaves' entries for H
// are callable (poll), else H's entries for the leaves.
Net make_net(int n, bool leaves_call) {
  Net net;
  net.root = make_work_dir("hub");
  net.hub = net.root + "/hub";
  net.hub_port = free_port();
  kvnhost({"init", net.hub, "--id", "1-555-1000", "--name", "Hub", "--maxlogrec", "4096"});
  kvnhost({"-C", net.hub, "room", "add", "Chat"});
  kvnhost({"-C", net.hub, "user", "add", "Ann"});
  for (int i = 0; i < n; ++i) {
    std::string dir = net.root + "/leaf" + std::to_string(i);
    std::string name = "Leaf" + std::to_string(i);
    std::string user = "User" + std::to_string(i);
    int port = free_port();
    kvnhost({"init", dir, "--id", leaf_id(i), "--name", name, "--maxlogrec", "1024"});
    kvnhost({"-C", dir, "room", "add", "Chat"});
    kvnhost({"-C", dir, "user", "add", user});
    std::vector<std::string> to_hub{"-C", dir, "node", "add", "1-555-1000", "Hub", "--dial",
                                    "ATDT127.0.0.1:" + std::to_string(net.hub_port)};
    std::vector<std::string> to_leaf{"-C", net.hub, "node", "add", leaf_id(i), name, "--dial",
                                     "ATDT127.0.0.1:" + std::to_string(port)};
    (leaves_call ? to_hub : to_leaf).push_back("--poll");
    (leaves_call ? to_leaf : to_hub).push_back("--no-callout");
    kvnhost(to_hub);
    kvnhost(to_leaf);
    kvnhost({"-C", dir, "share", "Chat", "1-555-1000"});
    kvnhost({"-C", net.hub, "share", "Chat", leaf_id(i)});
    kvnhost({"-C", dir, "mail", "--from", user, "--to", "Ann@1-555-1000", "letter from " + name});
    kvnhost({"-C", net.hub, "mail", "--from", "Ann", "--to", user + "@" + leaf_id(i), "letter for " + name});
    kvnhost({"-C", dir, "post", "Chat", "--from", user, "news of " + name});
    net.leaves.push_back(dir);
    net.ports.push_back(port);
  }
  return net;
}

struct Figures {
  double seconds = 0;
  int calls = 0, busy = 0, unstable = 0, undelivered = 0;
  double cpu = 0;
  long rss_kb = 0;
  bool check_ok = true;
};

void hub_usage(pid_t pid, Figures& f) {
  int st = 0;
  struct rusage ru{};
  wait4(pid, &st, 0, &ru);
  f.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  f.rss_kb = ru.ru_maxrss;
}

bool checks(const Net& net) {
  bool ok = run_quiet({g_bin + "/kvnhost", "-C", net.hub, "check"}) == 0;
  for (const auto& l : net.leaves) ok = ok && run_quiet({g_bin + "/kvnhost", "-C", l, "check"}) == 0;
  return ok;
}

// The leaves call H within 2 s; each calls again 1 s after a BUSY or a failed handshake.
Figures leaves_call(int n, int lines) {
  Net net = make_net(n, true);
  pid_t h = networker(net.hub, "20", net.hub_port, ",lines=" + std::to_string(lines));
  usleep(1500000);
  std::mt19937 rng(static_cast<unsigned>(n * 100 + lines));
  std::uniform_int_distribution<int> spread(0, 2000);
  struct Leaf {
    pid_t pid = 0;
    Clock::time_point next;
    bool done = false;
  };
  Clock::time_point t0 = Clock::now();
  std::vector<Leaf> leaf(static_cast<size_t>(n));
  for (auto& l : leaf) l.next = t0 + std::chrono::milliseconds(spread(rng));
  Figures f;
  int left = n;
  double last = 0;
  while (left > 0 && seconds_since(t0) < 600) {
    for (int i = 0; i < n; ++i) {
      Leaf& l = leaf[static_cast<size_t>(i)];
      if (l.done) continue;
      if (l.pid == 0 && Clock::now() >= l.next) {
        l.pid = networker(net.leaves[static_cast<size_t>(i)], "callout", 0, "");
        ++f.calls;
      } else if (l.pid > 0) {
        int st = 0;
        if (waitpid(l.pid, &st, WNOHANG) != l.pid) continue;
        l.pid = 0;
        if (events(net.leaves[static_cast<size_t>(i)], 17) > 0) {
          l.done = true;
          --left;
          last = seconds_since(t0);
        } else {
          l.next = Clock::now() + std::chrono::seconds(1);
        }
      }
    }
    usleep(20000);
  }
  f.seconds = last;
  f.undelivered = left;
  for (int i = 0; i < n; ++i) {
    if (leaf[static_cast<size_t>(i)].pid > 0) {
      kill(leaf[static_cast<size_t>(i)].pid, SIGTERM);
      waitpid(leaf[static_cast<size_t>(i)].pid, nullptr, 0);
    }
    f.busy += events(net.leaves[static_cast<size_t>(i)], 6);
    f.unstable += events(net.leaves[static_cast<size_t>(i)], 7);
  }
  kill(h, SIGTERM);
  hub_usage(h, f);
  f.check_ok = checks(net);
  remove_tree(net.root);
  return f;
}

// H's pass ("callout") to n waiting leaves.
Figures hub_pass(int n, int lines) {
  Net net = make_net(n, false);
  std::vector<pid_t> waiting;
  for (int i = 0; i < n; ++i) waiting.push_back(networker(net.leaves[static_cast<size_t>(i)], "10", net.ports[static_cast<size_t>(i)], ""));
  usleep(1500000);
  Clock::time_point t0 = Clock::now();
  pid_t h = networker(net.hub, "callout", net.hub_port, ",lines=" + std::to_string(lines));
  Figures f;
  hub_usage(h, f);
  f.seconds = seconds_since(t0);
  f.calls = events(net.hub, 3);
  f.busy = events(net.hub, 6);
  f.unstable = events(net.hub, 7);
  for (int i = 0; i < n; ++i) {
    kill(waiting[static_cast<size_t>(i)], SIGTERM);
    waitpid(waiting[static_cast<size_t>(i)], nullptr, 0);
    if (events(net.leaves[static_cast<size_t>(i)], 17) == 0) ++f.undelivered;
  }
  f.check_ok = checks(net);
  remove_tree(net.root);
  return f;
}

std::vector<int> list_of(const char* env, std::vector<int> fallback) {
  const char* v = std::getenv(env);
  if (!v || !*v) return fallback;
  std::vector<int> out;
  std::istringstream in(v);
  int x;
  while (in >> x) out.push_back(x);
  return out;
}

void print(const char* what, int n, int lines, const Figures& f) {
  double per_minute = f.seconds > 0 ? (n - f.undelivered) * 60.0 / f.seconds : 0;
  std::printf("%-14s %6d %5d %9.1f %9.1f %7d %7d %9d %7.2f %8ld %s\n", what, n, lines, f.seconds, per_minute,
              f.busy, f.unstable, f.undelivered, f.cpu, f.rss_kb / 1024, f.check_ok ? "ok" : "FAILED");
  std::fflush(stdout);
}

}  // namespace
}  // namespace kvn::bench

int main() {
  using namespace kvn::bench;
  signal(SIGPIPE, SIG_IGN);
  g_bin = bin_dir();
  std::vector<int> lines = list_of("HUB_BENCH_LINES", {1, 4, 8});
  std::vector<int> leaves = list_of("HUB_BENCH_LEAVES", {30, 60});
  std::printf("%-14s %6s %5s %9s %9s %7s %7s %9s %7s %8s %s\n", "case", "leaves", "lines", "seconds",
              "calls/min", "busy", "unstab", "undeliv", "H cpu s", "H rss MB", "check");
  for (int n : leaves) {
    for (int l : lines) print("leaves call H", n, l, leaves_call(n, l));
  }
  for (int l : lines) print("H's pass", 30, l, hub_pass(30, l));
  return 0;
}
