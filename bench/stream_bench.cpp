// Calls over a round trip: two KVNnetworker processes joined by the fault relay, which holds every
// piece of data a set time in each direction (--delay-ms), at 0, 25, 50 and 150 ms each way, once
// as two of our nodes call today (streaming) and once with streaming off on both sides (plain,
// KVN_NO_STREAM=1: every block waits for its ACK, as with a peer that does not stream).
//   - the demo's kind of call with work: mail both ways, a shared room both ways, a 64 KB file
//     request, the reversal;
//   - a call that requests a 1 MB file.
// For each: the caller's whole run (start to exit), the block transfers and frames the relay saw,
// the round trips the call costs (its time beyond the no-delay call, over the round-trip time),
// the run against the no-delay run, and whether the requested file arrived at its exact length.
//
// Usage: stream_bench [--quick]   (--quick: 0 and 25 ms only)
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "two_networkers.h"

namespace kvn::bench {
namespace {

struct Figures {
  bool ok = false;
  double run = 0;
  int transfers = 0;
  long frames = 0;
  long long file_size = -1;  // the requested file as it arrived
  std::string why;
};

std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

long long size_of(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// kvnhost with `args`, its output dropped; false when it failed.
bool kvnhost(const std::vector<std::string>& args) {
  std::string prog = bin_dir() + "/kvnhost";
  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    std::vector<char*> argv{const_cast<char*>(prog.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(prog.c_str(), argv.data());
    _exit(127);
  }
  return exit_status(pid) == 0;
}

void write_random(const std::string& path, size_t size, unsigned seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  std::ofstream(path, std::ios::binary) << s;
}

constexpr size_t kDemoFile = 64 * 1024 + 123;  // not a whole number of blocks
constexpr size_t kBigFile = 1024 * 1024;

bool prepare_demo(const std::string& alpha, const std::string& bravo) {
  bool ok = kvnhost({"-C", alpha, "user", "add", "Ann"}) && kvnhost({"-C", bravo, "user", "add", "Bob"}) &&
            kvnhost({"-C", alpha, "mail", "--from", "Ann", "--to", "Bob@1-555-0200",
                     "Hello Bob, this is Ann on Alpha. Our networkers carried this letter."}) &&
            kvnhost({"-C", bravo, "mail", "--from", "Bob", "--to", "Ann@1-555-0100",
                     "Hello Ann, this is Bob on Bravo. Your letter came back the other way."});
  for (const auto& host : {alpha, bravo}) ok = ok && kvnhost({"-C", host, "room", "add", "Chat"});
  ok = ok && kvnhost({"-C", alpha, "share", "Chat", "1-555-0200"}) &&
       kvnhost({"-C", bravo, "share", "Chat", "1-555-0100"}) &&
       kvnhost({"-C", alpha, "post", "Chat", "--from", "Ann Alpha", "Hello from Alpha: who is on?"}) &&
       kvnhost({"-C", bravo, "post", "Chat", "--from", "Bob Bravo", "Greetings from Bravo."});
  mkdir((alpha + "/files").c_str(), 0755);
  write_random(alpha + "/files/report.bin", kDemoFile, 1);
  return ok && kvnhost({"-C", alpha, "room", "add", "Files", "--dir", "files", "--download"}) &&
         kvnhost({"-C", bravo, "request", "1-555-0100", "Files", "report.bin", "--into", "downloads"});
}

bool prepare_big(const std::string& alpha, const std::string& bravo) {
  mkdir((alpha + "/files").c_str(), 0755);
  write_random(alpha + "/files/report.bin", kBigFile, 2);
  return kvnhost({"-C", alpha, "room", "add", "Files", "--dir", "files", "--download"}) &&
         kvnhost({"-C", bravo, "request", "1-555-0100", "Files", "report.bin", "--into", "downloads"});
}

// The relay on a port of its own, passing calls to `to`; its pid, or -1.
pid_t start_relay(int to, int listen, int delay_ms, const std::string& trace, int& out_fd) {
  std::string prog = bin_dir() + "/helper_fault_relay";
  int pipefd[2];
  if (pipe(pipefd) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    dup2(pipefd[1], 1);
    std::string t = std::to_string(to), l = std::to_string(listen), d = std::to_string(delay_ms);
    execl(prog.c_str(), prog.c_str(), "--to", t.c_str(), "--listen", l.c_str(), "--delay-ms", d.c_str(),
          "--trace", trace.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipefd[1]);
  out_fd = pipefd[0];
  return pid;
}

Figures one_call(bool (*prepare)(const std::string&, const std::string&), int delay_ms, bool streaming) {
  Figures f;
  std::string work = make_work_dir("stream");
  int alpha_port = free_port(), bravo_port = free_port(), relay_port = free_port();
  if (work.empty() || alpha_port < 0 || bravo_port < 0 || relay_port < 0) {
    f.why = "no work directory or ports";
    return f;
  }
  std::string alpha = work + "/alpha", bravo = work + "/bravo";
  make_demo_hosts(alpha, bravo, "ATDT127.0.0.1:" + std::to_string(relay_port));
  if (!prepare(alpha, bravo)) {
    f.why = "kvnhost failed";
    remove_tree(work);
    return f;
  }
  if (streaming) {
    unsetenv("KVN_NO_STREAM");
  } else {
    setenv("KVN_NO_STREAM", "1", 1);
  }
  std::string trace = work + "/trace";
  int relay_out = -1;
  pid_t relay = start_relay(alpha_port, relay_port, delay_ms, trace, relay_out);
  std::string relay_said;
  if (relay < 0 || !await_console(relay_out, relay_said, "listening", 10)) f.why = "the relay did not start";

  int console[2];
  if (pipe(console) != 0) return f;
  pid_t waiter = start_networker(alpha, "2", alpha_port, false, console[1]);
  close(console[1]);
  std::string alpha_said;
  if (f.why.empty() && !await_console(console[0], alpha_said, "Net start", 20)) f.why = "Alpha did not start";
  if (f.why.empty()) {
    auto t0 = Clock::now();
    pid_t caller = start_networker(bravo, "callout", bravo_port, false, -1);
    int status = exit_status(caller);
    f.run = seconds_since(t0);
    if (status != 0) f.why = "Bravo ended with status " + std::to_string(status);
    if (f.why.empty() && !await_console(console[0], alpha_said, " Done", 30)) f.why = "Alpha never said Done";
  }
  kill(waiter, SIGTERM);
  exit_status(waiter);
  close(console[0]);
  if (relay > 0) {
    kill(relay, SIGTERM);
    exit_status(relay);
  }
  if (relay_out >= 0) close(relay_out);
  unsetenv("KVN_NO_STREAM");
  std::istringstream lines(read_text(trace));
  std::string line;
  while (std::getline(lines, line)) {
    size_t at = line.find(" frames ");
    if (at == std::string::npos) continue;
    ++f.transfers;
    f.frames += std::atol(line.c_str() + at + 8);
  }
  f.file_size = size_of(bravo + "/downloads/report.bin");
  remove_tree(work);
  f.ok = f.why.empty();
  return f;
}

void table(const char* title, bool (*prepare)(const std::string&, const std::string&), size_t file,
           const std::vector<int>& delays) {
  std::printf("\n%s (requested file %zu bytes)\n", title, file);
  std::printf("  %-9s %8s %9s %7s %9s %8s %10s %s\n", "mode", "delay", "run s", "xfers", "frames",
              "x local", "round trips", "file bytes");
  for (bool streaming : {false, true}) {
    double local = 0;
    for (int d : delays) {
      Figures f = one_call(prepare, d, streaming);
      const char* mode = streaming ? "streaming" : "plain";
      if (!f.ok) {
        std::printf("  %-9s %5d ms   failed: %s\n", mode, d, f.why.c_str());
        continue;
      }
      if (d == 0) local = f.run;
      char rt[32] = "-";
      if (d > 0 && local > 0) std::snprintf(rt, sizeof rt, "%.0f", (f.run - local) / (2.0 * d / 1000.0));
      std::printf("  %-9s %5d ms %9.2f %7d %9ld %8.2f %10s %lld%s\n", mode, d, f.run, f.transfers, f.frames,
                  local > 0 ? f.run / local : 0.0, rt, f.file_size,
                  f.file_size == static_cast<long long>(file) ? " (exact)" : "");
      std::fflush(stdout);
    }
  }
}

}  // namespace
}  // namespace kvn::bench

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  std::vector<int> delays = quick ? std::vector<int>{0, 25} : std::vector<int>{0, 25, 50, 150};
  std::printf("Calls through the relay, the delay each way; round trips = (run - no-delay run) / (2 x delay)\n");
  kvn::bench::table("The demo's call with work", kvn::bench::prepare_demo, kvn::bench::kDemoFile, delays);
  kvn::bench::table("A call requesting 1 MB", kvn::bench::prepare_big, kvn::bench::kBigFile, delays);
  return 0;
}
