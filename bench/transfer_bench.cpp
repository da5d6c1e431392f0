// Block transfer speed between two processes over a pipe pair, kvnxfer against kvnxfer and lrzsz's
// sx -k against rx -c on the same kind of link, and the CPU a receiver burns while it waits for a
// sender that stays silent.
//
//   transfer_bench [MEGABYTES [WAIT_SECONDS]]     (defaults 32 and 30)
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

std::string bin_dir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}

pid_t spawn(const std::vector<std::string>& argv, int in, int out, const std::string& cwd) {
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in, 0);
    dup2(out, 1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    for (int fd = 3; fd < 64; ++fd) close(fd);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

struct Outcome {
  bool ok = false;
  double seconds = 0;
  double cpu_sender = 0, cpu_receiver = 0;
};

double cpu_of(const rusage& ru) {
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

long long size_of(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  return f ? static_cast<long long>(f.tellg()) : -1;
}

Outcome run_pair(const std::vector<std::string>& sender, const std::vector<std::string>& receiver,
                 const std::string& dir, const std::string& received, long long expect) {
  int to_receiver[2], to_sender[2];
  if (pipe(to_receiver) != 0 || pipe(to_sender) != 0) return {};
  unlink((dir + "/" + received).c_str());
  auto t0 = std::chrono::steady_clock::now();
  pid_t s = spawn(sender, to_sender[0], to_receiver[1], dir);
  pid_t r = spawn(receiver, to_receiver[0], to_sender[1], dir);
  for (int fd : {to_receiver[0], to_receiver[1], to_sender[0], to_sender[1]}) close(fd);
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
  std::printf("%-28s %s  %7.2f s  %8.2f MB/s  cpu sender %.2f s receiver %.2f s\n", name,
              o.ok ? "ok    " : "FAILED", o.seconds, mb / o.seconds, o.cpu_sender, o.cpu_receiver);
}

}  // namespace

int main(int argc, char** argv) {
  int megabytes = argc > 1 ? std::atoi(argv[1]) : 32;
  int wait_seconds = argc > 2 ? std::atoi(argv[2]) : 30;
  std::string kvnxfer = bin_dir() + "/kvnxfer";
  char tmpl[] = "/tmp/kvn-transfer-bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  long long size = static_cast<long long>(megabytes) << 20;
  {
    std::mt19937_64 rng(42);
    std::ofstream f(dir + "/data", std::ios::binary);
    std::vector<uint64_t> chunk(1 << 14);
    for (long long done = 0; done < size; done += static_cast<long long>(chunk.size() * 8)) {
      for (auto& v : chunk) v = rng();
      f.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size() * 8));
    }
  }
  double mb = static_cast<double>(size) / (1 << 20);
  std::printf("block transfer of %d MB over a pipe pair\n", megabytes);
  Outcome ours = run_pair({kvnxfer, "send", "data"}, {kvnxfer, "receive", "got.kvn"}, dir, "got.kvn", size);
  report("kvnxfer -> kvnxfer (1K CRC)", ours, mb);
  Outcome theirs = run_pair({"sx", "-k", "data"}, {"rx", "-c", "got.lrz"}, dir, "got.lrz", size);
  report("sx -k -> rx -c (1K CRC)", theirs, mb);
  if (ours.ok && theirs.ok)
    std::printf("ratio ours / lrzsz: %.2f (target >= 1.0)\n", theirs.seconds / ours.seconds);
  double cpu = idle_receiver_cpu(kvnxfer, dir, wait_seconds);
  std::printf("receiver waiting %d s for a block start: cpu %.3f s = %.2f %% of a core (target <= 1 %%)\n",
              wait_seconds, cpu, 100.0 * cpu / wait_seconds);
  for (const char* f : {"data", "got.kvn", "got.lrz", "idle.out"}) unlink((dir + "/" + f).c_str());
  rmdir(dir.c_str());
  return ours.ok && theirs.ok ? 0 : 1;
}
