// CPU time of a networker waiting for calls on the virtual modem: a host directory made with the
// host kit, KVNnetworker started with a wait of one minute, its user and system time taken from
// wait4 when it ends. Prints the share of one core.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "tools/hostkit/hostkit.h"

using namespace kvn;

namespace {

std::string own_directory() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}

double seconds(const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  int minutes = argc > 1 ? atoi(argv[1]) : 1;
  char tmpl[] = "/tmp/kvn_idle_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = std::string(tmpl) + "/host";
  HostOptions opts;
  hostkit_init(dir, opts);
  std::string networker = own_directory() + "/KVNnetworker";
  timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    setenv("KVN_COM1", "tcp:listen=127.0.0.1:0", 1);
    std::string m = std::to_string(minutes);
    execl(networker.c_str(), networker.c_str(), m.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  double wall = (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9;
  double cpu = seconds(ru.ru_utime) + seconds(ru.ru_stime);
  printf("serial_idle_cpu: KVNnetworker waiting %d min for calls on the virtual modem (exit %d)\n", minutes,
         WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  printf("  wall %.1f s   user %.3f s   system %.3f s   = %.3f %% of one core   (target: <= 1 %%)\n", wall,
         seconds(ru.ru_utime), seconds(ru.ru_stime), 100.0 * cpu / wall);
  std::filesystem::remove_all(tmpl);
  return 0;
}
