// Starting the programs a transfer benchmark times: each on two descriptors as its standard input
// and output, in a directory of the bench's own, its standard error thrown away.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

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

// Runs argv in `cwd` with `in` and `out` (when < 0, /dev/null) as its standard input and output;
// `env` ("NAME=VALUE", when given) set in the child.
inline pid_t spawn(const std::vector<std::string>& argv, int in, int out, const std::string& cwd,
                   const std::string& env = std::string()) {
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(in >= 0 ? in : devnull, 0);
    dup2(out >= 0 ? out : devnull, 1);
    dup2(devnull, 2);
    for (int fd = 3; fd < 256; ++fd) close(fd);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    if (!env.empty()) putenv(const_cast<char*>(env.c_str()));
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
