// Block transfer speed between two processes, kvnxfer against kvnxfer and lrzsz's sx -k against
// rx -c, over a pipe pair and over a socketpair; the system calls each side makes per block (strace
// -c, when strace is installed); and the CPU a receiver burns while it waits for a sender that stays
// silent.
//
//   transfer_bench [MEGABYTES [WAIT_SECONDS [RUNS]]]     (defaults 32, 30 and 5)
//
// Each pairing runs RUNS times, the two programs and the stop-and-wait floor (a bare block-and-ACK
// ping-pong) taking turns so that a busy machine slows all alike; the figures are the medians, and
// our time is given as a ratio to the floor's, to a floor that also reads and writes the file, and to
// one that also works the block CRC on both sides: what any program moving the file this way pays;
// and to two bare programs of the protocol (bare_xmodem) started as ours are, which adds the two
// program starts: ours against them is what our own code costs.
// Then the same with every process on one core, where the runs repeat closely (a quiet machine
// mostly runs such a ping-pong on one core too).
#include <sched.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <random>
#include <string>
#include <vector>

#include "child_process.h"
#include "transfer/crc.h"
#include "random_file.h"

namespace {

using kvn::bench::bin_dir;
using kvn::bench::cpu_of;
using kvn::bench::spawn;

struct Outcome {
  bool ok = false;
  double seconds = 0;
  double cpu_sender = 0, cpu_receiver = 0;
};

long long size_of(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  return f ? static_cast<long long>(f.tellg()) : -1;
}

enum class Link { pipes, socketpair };
const char* link_name(Link l) { return l == Link::pipes ? "pipe pair" : "socketpair"; }

// Two descriptors for each end: what it reads and what it writes.
struct Ends {
  int sender_in = -1, sender_out = -1, receiver_in = -1, receiver_out = -1;
  bool make(Link l) {
    if (l == Link::socketpair) {
      int sv[2];
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return false;
      sender_in = sender_out = sv[0];
      receiver_in = receiver_out = sv[1];
      return true;
    }
    int to_receiver[2], to_sender[2];
    if (pipe(to_receiver) != 0 || pipe(to_sender) != 0) return false;
    sender_in = to_sender[0];
    sender_out = to_receiver[1];
    receiver_in = to_receiver[0];
    receiver_out = to_sender[1];
    return true;
  }
  void close_all() {
    for (int* fd : {&sender_in, &sender_out, &receiver_in, &receiver_out}) {
      if (*fd < 0) continue;
      int was = *fd;
      for (int* other : {&sender_in, &sender_out, &receiver_in, &receiver_out})
        if (*other == was) *other = -1;
      close(was);
    }
  }
};

Outcome run_pair(Link link, const std::vector<std::string>& sender,
                 const std::vector<std::string>& receiver, const std::string& dir,
                 const std::string& received, long long expect) {
  Ends e;
  if (!e.make(link)) return {};
  unlink((dir + "/" + received).c_str());
  auto t0 = std::chrono::steady_clock::now();
  pid_t s = spawn(sender, e.sender_in, e.sender_out, dir);
  pid_t r = spawn(receiver, e.receiver_in, e.receiver_out, dir);
  e.close_all();
  Outcome o;
  int ss = 0, rs = 0;
  rusage sru{}, rru{};
  wait4(s, &ss, 0, &sru);
  wait4(r, &rs, 0, &rru);
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  o.cpu_sender = cpu_of(sru);
  o.cpu_receiver = cpu_of(rru);
  long long got = size_of(dir + "/" + received);
  o.ok = WIFEXITED(ss) && WEXITSTATUS(ss) == 0 && WIFEXITED(rs) && WEXITSTATUS(rs) == 0 &&
         got >= expect && got < expect + 1024;
  return o;
}

// The most any stop-and-wait program can reach on this link and machine: 1029 bytes one way and one
// byte back, `blocks` times, with blocking reads and nothing else done. Seconds. With `file`, the
// sender also reads that file and the receiver writes it (to `copy`), in 64 KB pieces: what any
// transfer that keeps the file adds to the bare floor. With `with_crc` each side also works the
// block's CRC (ours, the same function the transfers use), and the receiver checks it.
double ping_pong_floor(Link link, long long blocks, const std::string& file = std::string(),
                       const std::string& copy = std::string(), bool with_crc = false) {
  Ends e;
  if (!e.make(link)) return -1;
  auto read_full = [](int fd, uint8_t* buf, size_t n) {
    for (size_t got = 0; got < n;) {
      ssize_t k = read(fd, buf + got, n - got);
      if (k <= 0) return false;
      got += static_cast<size_t>(k);
    }
    return true;
  };
  constexpr size_t kPiece = 64 * 1024;
  static uint8_t piece[kPiece];
  uint8_t buf[1029] = {};
  bool with_file = !file.empty();
  // As for our programs' runs, the copy of the last run goes before the clock starts: truncating
  // a 32 MB file in the page cache is not what a transfer costs.
  if (with_file) unlink(copy.c_str());
  auto t0 = std::chrono::steady_clock::now();
  pid_t echo = fork();
  if (echo == 0) {
    int out = with_file ? open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644) : -1;
    size_t held = 0;
    for (long long i = 0; i < blocks; ++i) {
      if (!read_full(e.receiver_in, buf, sizeof buf)) _exit(1);
      if (with_crc && kvn::crc16(buf + 3, 1024) != (buf[1027] << 8 | buf[1028])) _exit(1);
      if (with_file) {
        std::memcpy(piece + held, buf + 3, 1024);
        held += 1024;
        if ((held == kPiece || i + 1 == blocks) && write(out, piece, held) != static_cast<ssize_t>(held)) _exit(1);
        if (held == kPiece) held = 0;
      }
      if (write(e.receiver_out, buf, 1) != 1) _exit(1);
    }
    _exit(0);
  }
  int in = with_file ? open(file.c_str(), O_RDONLY) : -1;
  size_t at = 0, have = 0;
  bool ok = !with_file || in >= 0;
  for (long long i = 0; i < blocks && ok; ++i) {
    if (with_file) {
      if (at == have) {
        ssize_t n = read(in, piece, kPiece);
        ok = n > 0;
        have = n > 0 ? static_cast<size_t>(n) : 0;
        at = 0;
      }
      std::memcpy(buf + 3, piece + at, 1024);
      at += 1024;
    }
    if (with_crc) {
      uint16_t crc = kvn::crc16(buf + 3, 1024);
      buf[1027] = static_cast<uint8_t>(crc >> 8);
      buf[1028] = static_cast<uint8_t>(crc);
    }
    ok = ok && write(e.sender_out, buf, sizeof buf) == static_cast<ssize_t>(sizeof buf) && read_full(e.sender_in, buf, 1);
  }
  if (in >= 0) close(in);
  int st;
  waitpid(echo, &st, 0);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  e.close_all();
  return ok ? seconds : -1;
}

// The median run by time; a failed run counts as the slowest.
Outcome median(std::vector<Outcome> runs) {
  for (auto& o : runs)
    if (!o.ok) o.seconds = 1e9;
  std::sort(runs.begin(), runs.end(), [](const Outcome& a, const Outcome& b) { return a.seconds < b.seconds; });
  return runs[runs.size() / 2];
}

bool on_path(const char* program) {
  std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// System calls per block of each side over a socketpair, from strace -c: "read 1.00 write 1.00 ...".
struct CallCounts {
  std::string sender, receiver;
};

std::string per_block(const std::string& strace_file, long long blocks) {
  std::ifstream in(strace_file);
  std::string line, out;
  double total = 0;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    double pct, secs;
    long usecs, calls;
    if (!(ls >> pct >> secs >> usecs >> calls)) continue;
    std::string rest, name;
    while (ls >> rest) name = rest;  // the errors column is optional; the name comes last
    if (name == "total" || calls < blocks / 2) continue;
    char piece[64];
    std::snprintf(piece, sizeof piece, " %s %.2f", name.c_str(), static_cast<double>(calls) / blocks);
    out += piece;
    total += static_cast<double>(calls) / blocks;
  }
  char sum[32];
  std::snprintf(sum, sizeof sum, "  (%.2f in all)", total);
  return out + sum;
}

CallCounts count_calls(const std::string& kvnxfer, const std::string& dir, long long blocks) {
  Outcome o = run_pair(Link::socketpair, {"strace", "-c", "-o", "send.strace", kvnxfer, "send", "data"},
                       {"strace", "-c", "-o", "receive.strace", kvnxfer, "receive", "got.kvn"}, dir,
                       "got.kvn", blocks * 1024);
  CallCounts c;
  if (!o.ok) return c;
  c.sender = per_block(dir + "/send.strace", blocks);
  c.receiver = per_block(dir + "/receive.strace", blocks);
  return c;
}

// CPU of a receiver inviting a sender that never answers, over `seconds`.
double idle_receiver_cpu(const std::string& kvnxfer, const std::string& dir, int seconds) {
  int to_receiver[2], from_receiver[2];
  if (pipe(to_receiver) != 0 || pipe(from_receiver) != 0) return -1;
  pid_t r = spawn({kvnxfer, "receive", "idle.out"}, to_receiver[0], from_receiver[1], dir);
  close(to_receiver[0]);
  close(from_receiver[1]);
  // Keep reading the invitations so the receiver never blocks on a full pipe.
  pid_t reader = fork();
  if (reader == 0) {
    char buf[256];
    while (read(from_receiver[0], buf, sizeof buf) > 0) {
    }
    _exit(0);
  }
  sleep(static_cast<unsigned>(seconds));
  kill(r, SIGKILL);
  int st;
  rusage ru{};
  wait4(r, &st, 0, &ru);
  close(to_receiver[1]);
  close(from_receiver[0]);
  kill(reader, SIGKILL);
  waitpid(reader, &st, 0);
  return cpu_of(ru);
}

void report(const char* name, const Outcome& o, double mb) {
  std::printf("  %-28s %s  %7.2f s  %8.2f MB/s  cpu sender %.2f s receiver %.2f s\n", name,
              o.ok ? "ok    " : "FAILED", o.seconds, mb / o.seconds, o.cpu_sender, o.cpu_receiver);
}

}  // namespace

int main(int argc, char** argv) {
  int megabytes = argc > 1 ? std::atoi(argv[1]) : 32;
  int wait_seconds = argc > 2 ? std::atoi(argv[2]) : 30;
  int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  std::string kvnxfer = bin_dir() + "/kvnxfer";
  std::string bare = bin_dir() + "/bare_xmodem";
  char tmpl[] = "/tmp/kvn-transfer-bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  long long size = static_cast<long long>(megabytes) << 20;
  kvn::bench::write_random_file(dir + "/data", size);
  kvn::bench::write_random_file(dir + "/one", 1024);
  double mb = static_cast<double>(size) / (1 << 20);
  bool all_ok = true;
  // Free, the scheduler places the two processes as it likes; on one core (all pinned to the core
  // the bench started on) the runs repeat closely, and the two sides' own work cannot overlap.
  cpu_set_t free_cpus;
  bool can_pin = sched_getaffinity(0, sizeof free_cpus, &free_cpus) == 0;
  for (bool one_core : {false, true}) {
    if (one_core && !can_pin) break;
    if (one_core) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(sched_getcpu(), &one);
      if (sched_setaffinity(0, sizeof one, &one) != 0) break;
    }
    const char* where = one_core ? ", on one core" : "";
    for (Link link : {Link::pipes, Link::socketpair}) {
      std::printf("block transfer of %d MB over a %s%s, median of %d runs\n", megabytes, link_name(link), where, runs);
      // The floors, ours and lrzsz take turns, so that each ratio compares runs of the same moments.
      std::vector<Outcome> ours, theirs, floors, file_floors, crc_floors, starts, bares;
      for (int i = 0; i < runs; ++i) {
        Outcome f;
        f.seconds = ping_pong_floor(link, size / 1024);
        f.ok = f.seconds > 0;
        floors.push_back(f);
        Outcome ff;
        ff.seconds = ping_pong_floor(link, size / 1024, dir + "/data", dir + "/got.floor");
        ff.ok = ff.seconds > 0;
        file_floors.push_back(ff);
        Outcome cf;
        cf.seconds = ping_pong_floor(link, size / 1024, dir + "/data", dir + "/got.floor", true);
        cf.ok = cf.seconds > 0;
        crc_floors.push_back(cf);
        ours.push_back(run_pair(link, {kvnxfer, "send", "data"}, {kvnxfer, "receive", "got.kvn"}, dir, "got.kvn", size));
        starts.push_back(run_pair(link, {kvnxfer, "send", "one"}, {kvnxfer, "receive", "got.one"}, dir, "got.one", 1024));
        bares.push_back(run_pair(link, {bare, "send", "data"}, {bare, "receive", "got.bare"}, dir, "got.bare", size));
        if (!one_core)
          theirs.push_back(run_pair(link, {"sx", "-k", "data"}, {"rx", "-c", "got.lrz"}, dir, "got.lrz", size));
      }
      Outcome o = median(ours), f = median(floors), ff = median(file_floors), one = median(starts),
              cf = median(crc_floors), b = median(bares);
      report("kvnxfer -> kvnxfer (1K CRC)", o, mb);
      all_ok = all_ok && o.ok;
      if (!one_core) {
        Outcome t = median(theirs);
        report("sx -k -> rx -c (1K CRC)", t, mb);
        all_ok = all_ok && t.ok;
        if (o.ok && t.ok)
          std::printf("  rate ours / lrzsz over a %s: %.2f (target >= 1.5)\n", link_name(link), t.seconds / o.seconds);
        if (f.ok)
          std::printf("  lrzsz / floor over a %s: %.2f\n", link_name(link), t.seconds / f.seconds);
      }
      if (f.ok) {
        std::printf("  stop-and-wait floor (1K block and ACK, nothing else done): %.2f s, %.2f MB/s\n", f.seconds,
                    mb / f.seconds);
        std::printf("  time / floor over a %s%s: ours %.2f (target <= 1.2); each run ours:", link_name(link), where,
                    o.seconds / f.seconds);
        for (int i = 0; i < runs; ++i) std::printf(" %.2f", ours[i].seconds / floors[i].seconds);
        std::printf("\n");
      }
      if (ff.ok) {
        std::printf("  floor with the file read and written (64 KB pieces): %.2f s = %.2f x the bare floor; "
                    "ours / it %.2f\n", ff.seconds, f.ok ? ff.seconds / f.seconds : 0.0, o.seconds / ff.seconds);
      }
      if (cf.ok && f.ok) {
        std::printf("  floor with the file and the block CRC worked on both sides: %.2f s = %.2f x the bare floor; "
                    "ours / it %.2f\n", cf.seconds, cf.seconds / f.seconds, o.seconds / cf.seconds);
      }
      if (b.ok && f.ok) {
        std::printf("  two bare programs of the protocol, started as ours are (bare_xmodem): %.2f s = %.2f x "
                    "the bare floor; ours / them %.2f\n",
                    b.seconds, b.seconds / f.seconds, o.seconds / b.seconds);
      }
      // What a transfer costs whatever its length (two programs started, the invitation, the EOT's
      // answer, the exit), which the floor does not pay: it only forks.
      if (one.ok && o.ok)
        std::printf("  of ours, what any transfer costs (a 1-block file's whole run: start, invitation, EOT, exit): "
                    "%.1f ms, %.0f %% of ours\n", one.seconds * 1000, 100 * one.seconds / o.seconds);
    }
  }
  if (can_pin) sched_setaffinity(0, sizeof free_cpus, &free_cpus);
  if (on_path("strace")) {
    long long blocks = 4096;  // 4 MB of the same data
    if (truncate((dir + "/data").c_str(), blocks * 1024) == 0) {
      CallCounts c = count_calls(kvnxfer, dir, blocks);
      std::printf("system calls per 1K block over a socketpair (strace -c, %lld blocks):\n", blocks);
      std::printf("  sender  %s\n  receiver%s\n", c.sender.empty() ? " (no count)" : c.sender.c_str(),
                  c.receiver.empty() ? " (no count)" : c.receiver.c_str());
    }
  } else {
    std::printf("system calls per block: strace is not installed\n");
  }
  double cpu = idle_receiver_cpu(kvnxfer, dir, wait_seconds);
  std::printf("receiver waiting %d s for a block start: cpu %.3f s = %.2f %% of a core (target <= 1 %%)\n",
              wait_seconds, cpu, 100.0 * cpu / wait_seconds);
  for (const char* f : {"data", "one", "got.one", "got.kvn", "got.lrz", "got.floor", "got.bare", "idle.out", "send.strace", "receive.strace"})
    unlink((dir + "/" + f).c_str());
  rmdir(dir.c_str());
  return all_ok ? 0 : 1;
}
