// Repair on a noisy line: one file by 1K CRC blocks through the fault relay, which flips one bit of
// a byte at the given rate in both directions, kvnxfer against kvnxfer and lrzsz's sx -k against
// rx -c. Both pairs run on TCP sockets as their standard input and output (the stdio line), the
// same relay seeds for both, taking turns so that a busy machine slows both alike. The repair time
// is the noisy transfer's time less the same transfer's on a clean line.
//
//   noisy_line_bench [KILOBYTES [RUNS [RATE]]]     (defaults 300, 3 and 0.0001)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "loopback.h"
#include "random_file.h"

namespace {

using kvn::bench::bin_dir;
using kvn::bench::connect_loopback;
using kvn::bench::listen_loopback;
using kvn::bench::set_no_delay;
using kvn::bench::spawn;

constexpr int kRunLimitSeconds = 900;

// The relay in a child of its own; its port is what it prints first.
struct Relay {
  pid_t pid = -1;
  int port = 0;
  bool start(const std::string& relay, int to, double rate, unsigned seed, const std::string& report) {
    int out[2];
    if (pipe(out) != 0) return false;
    pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      char rate_text[32];
      std::snprintf(rate_text, sizeof rate_text, "%.8f", rate);
      std::string to_text = std::to_string(to), seed_text = std::to_string(seed);
      execl(relay.c_str(), relay.c_str(), "--to", to_text.c_str(), "--corrupt-rate", rate_text,
            "--direction", "both", "--seed", seed_text.c_str(), "--report", report.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    char line[64] = {};
    size_t got = 0;
    while (got + 1 < sizeof line) {
      ssize_t n = read(out[0], line + got, 1);
      if (n <= 0 || line[got] == '\n') break;
      ++got;
    }
    close(out[0]);
    return std::sscanf(line, "listening %d", &port) == 1;
  }
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int st;
    waitpid(pid, &st, 0);
    pid = -1;
  }
};

// Waits for the child; kills it once the deadline has passed.
bool wait_ok(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  int st = 0;
  for (;;) {
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) && WEXITSTATUS(st) == 0;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The relay's report of the call: the bytes it damaged (-1 when it wrote none).
int corrupted_in(const std::string& report) {
  for (int tries = 0; tries < 400; ++tries) {
    std::ifstream f(report);
    std::string line;
    if (std::getline(f, line)) {
      const char* at = std::strstr(line.c_str(), "corrupted ");
      return at ? std::atoi(at + 10) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

struct Outcome {
  bool ok = false;
  double seconds = 0;
  int corrupted = 0;
};

struct Pair {
  const char* name;
  std::vector<std::string> sender, receiver;
  std::string received;
};

// One transfer through a relay of its own: the sender on the side that dials the relay, the
// receiver on the side the relay dials.
Outcome run(const Pair& pair, const std::string& dir, const std::string& data, double rate, unsigned seed) {
  Outcome o;
  std::string report = dir + "/relay.report";
  unlink(report.c_str());
  unlink((dir + "/" + pair.received).c_str());
  int answer_port = 0;
  int lfd = listen_loopback(answer_port);
  Relay relay;
  if (lfd < 0 || !relay.start(bin_dir() + "/helper_fault_relay", answer_port, rate, seed, report)) {
    if (lfd >= 0) close(lfd);
    relay.stop();
    return o;
  }
  auto t0 = std::chrono::steady_clock::now();
  int calling = connect_loopback(relay.port);
  if (calling >= 0) set_no_delay(calling);
  int answering = calling >= 0 ? accept(lfd, nullptr, nullptr) : -1;
  close(lfd);
  if (answering < 0) {
    if (calling >= 0) close(calling);
    relay.stop();
    return o;
  }
  set_no_delay(answering);
  pid_t r = spawn(pair.receiver, answering, answering, dir);
  pid_t s = spawn(pair.sender, calling, calling, dir);
  close(calling);
  close(answering);
  auto deadline = t0 + std::chrono::seconds(kRunLimitSeconds);
  bool sent = wait_ok(s, deadline);
  bool received = wait_ok(r, deadline);
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  o.corrupted = corrupted_in(report);
  relay.stop();
  std::string got = read_all(dir + "/" + pair.received);
  o.ok = sent && received && got.size() >= data.size() && got.size() < data.size() + 1024 &&
         got.compare(0, data.size(), data) == 0;
  return o;
}

void show(const char* name, const Outcome& o) {
  std::printf("    %-30s %s %8.2f s  %4d bytes damaged\n", name, o.ok ? "ok    " : "FAILED", o.seconds,
              o.corrupted);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  int kilobytes = argc > 1 ? std::atoi(argv[1]) : 300;
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  double rate = argc > 3 ? std::atof(argv[3]) : 0.0001;
  char tmpl[] = "/tmp/kvn-noisy-line-bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  kvn::bench::write_random_file(dir + "/data", static_cast<long long>(kilobytes) << 10);
  // The payload file is written in whole chunks; the transfer takes the size asked for.
  if (truncate((dir + "/data").c_str(), static_cast<off_t>(kilobytes) << 10) != 0) return 1;
  std::string data = read_all(dir + "/data");
  std::string kvnxfer = bin_dir() + "/kvnxfer";
  Pair ours{"kvnxfer -> kvnxfer (1K CRC)", {kvnxfer, "send", "data"}, {kvnxfer, "receive", "got.kvn"}, "got.kvn"};
  Pair theirs{"sx -k -> rx -c (1K CRC)", {"sx", "-k", "data"}, {"rx", "-c", "got.lrz"}, "got.lrz"};

  std::printf("%d KB by 1K CRC blocks through the fault relay, one bit flipped at %g a byte both ways\n",
              kilobytes, rate);
  Outcome clean_ours = run(ours, dir, data, 0, 1), clean_theirs = run(theirs, dir, data, 0, 1);
  std::printf("  clean line:\n");
  show(ours.name, clean_ours);
  show(theirs.name, clean_theirs);
  double sum_ours = 0, sum_theirs = 0;
  int damaged_ours = 0, damaged_theirs = 0;
  bool all_ok = clean_ours.ok && clean_theirs.ok;
  for (int i = 0; i < runs; ++i) {
    unsigned seed = static_cast<unsigned>(i + 1);
    std::printf("  seed %u:\n", seed);
    // Alternate which pair goes first, so neither always meets the same moment of the machine.
    Outcome o, t;
    if (i % 2 == 0) {
      o = run(ours, dir, data, rate, seed);
      t = run(theirs, dir, data, rate, seed);
    } else {
      t = run(theirs, dir, data, rate, seed);
      o = run(ours, dir, data, rate, seed);
    }
    show(ours.name, o);
    show(theirs.name, t);
    all_ok = all_ok && o.ok && t.ok;
    sum_ours += o.seconds;
    sum_theirs += t.seconds;
    damaged_ours += o.corrupted;
    damaged_theirs += t.corrupted;
  }
  double repair_ours = sum_ours - runs * clean_ours.seconds;
  double repair_theirs = sum_theirs - runs * clean_theirs.seconds;
  std::printf("  in all, %d runs: ours %.2f s (%d bytes damaged), lrzsz %.2f s (%d bytes damaged)\n", runs,
              sum_ours, damaged_ours, sum_theirs, damaged_theirs);
  std::printf("  repair time (noisy less clean): ours %.2f s, lrzsz %.2f s\n", repair_ours, repair_theirs);
  if (repair_theirs > 0 && damaged_ours > 0 && damaged_theirs > 0) {
    std::printf("  repair ours / lrzsz: %.2f (target <= 1.2); per damaged byte %.3f s against %.3f s\n",
                repair_ours / repair_theirs, repair_ours / damaged_ours, repair_theirs / damaged_theirs);
  }
  for (const char* f : {"data", "got.kvn", "got.lrz", "relay.report"}) unlink((dir + "/" + f).c_str());
  rmdir(dir.c_str());
  return all_ok ? 0 : 1;
}
