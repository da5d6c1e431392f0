// Starting a program: fork and exec, never a shell.
#include "platform/platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kvn {

// The close-on-exec pipe separates a failed start from a program's own exit code: end of file
// means exec succeeded, a whole errno means chdir or exec failed.
int run_program(const std::vector<std::string>& argv, int line_fd, const std::string& cwd) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // A pipe closed by a successful exec tells the parent whether the program could be started.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return -1;
  }
  if (pid == 0) {
    ::close(report[0]);
    if (line_fd >= 0) {
      ::dup2(line_fd, STDIN_FILENO);
      ::dup2(line_fd, STDOUT_FILENO);
      // O_NONBLOCK belongs to the open file description, so clearing it here covers standard
      // output and the parent's line_fd too.
      int flags = fcntl(STDIN_FILENO, F_GETFL);
      if (flags >= 0) fcntl(STDIN_FILENO, F_SETFL, flags & ~O_NONBLOCK);
    }
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      int e = errno;
      ssize_t ignored = ::write(report[1], &e, sizeof e);
      (void)ignored;
      _exit(127);
    }
    ::execvp(args[0], args.data());
    int e = errno;
    ssize_t ignored = ::write(report[1], &e, sizeof e);
    (void)ignored;
    _exit(127);
  }
  ::close(report[1]);
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  // Reaped even after a failed start, so no zombie is left for reap_child to pick up.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A missing program sends ENOENT, so the result is -1, not the child's 127.
  if (got == static_cast<ssize_t>(sizeof child_errno)) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

namespace {

// noexcept turns an escaping exception into termination, so the child never unwinds into the
// parent's code; _exit skips exit handlers, hence the explicit flush.
[[noreturn]] void run_child(const std::function<int()>& body) noexcept {
  int status = body();
  fflush(nullptr);
  _exit(status);
}

}  // namespace

int start_child(const std::function<int()>& body) {
  // Output still buffered at the fork would be written by both processes.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) run_child(body);
  return static_cast<int>(pid);
}

int reap_child(int& status) {
  int st = 0;
  pid_t pid = waitpid(-1, &st, WNOHANG);
  // Covers both no child ended (0) and no children (-1); status stays untouched.
  if (pid <= 0) return 0;
  // A child killed by SIGTERM (15) gives 143.
  status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
  return static_cast<int>(pid);
}

void stop_child(int pid) {
  // kill would take 0 or a negative id, such as start_child's -1, as a whole group of processes.
  if (pid > 0) kill(pid, SIGTERM);
}


}  // namespace kvn
