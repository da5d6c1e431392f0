// Starting the programs a transfer benchmark times: each on two descriptors as its standard input
// and output, in a directory of the bench's own, its standard error thrown away.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kvn::bench {

// The directory this program was started from, where the other programs of the build lie.
inline std::string bin_dir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}

inline pid_t spawn(const std::vector<std::string>& argv, int in, int out, const std::string& cwd) {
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

inline double cpu_of(const rusage& ru) {
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

}  // namespace kvn::bench
