// Break keys are ignored; SIGTERM and SIGHUP ask for an orderly stop, which the wait loop and a
// call in progress notice, so a stopped networker still takes its normal exit.
#include "platform/platform.h"

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace kvn {

namespace {

volatile sig_atomic_t stop_flag = 0;
int wake_pipe[2] = {-1, -1};

void on_stop_signal(int) {
  stop_flag = 1;
  if (wake_pipe[1] >= 0) {
    char c = 1;
    ssize_t ignored = ::write(wake_pipe[1], &c, 1);
    (void)ignored;
  }
}

}  // namespace

const volatile sig_atomic_t& signal_detail::stop_seen = stop_flag;

int stop_wake_fd() { return wake_pipe[0]; }

void drain_stop_wake() {
  char buf[64];
  while (::read(wake_pipe[0], buf, sizeof buf) > 0) {
  }
}

void install_signal_handlers() {
  if (wake_pipe[0] < 0 && ::pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    wake_pipe[0] = wake_pipe[1] = -1;
  }
  struct sigaction sa = {};
  sa.sa_handler = SIG_IGN;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGQUIT, &sa, nullptr);
  sigaction(SIGPIPE, &sa, nullptr);
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a sleep or poll in progress returns early
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
}

void stop_on_interrupt() {
  struct sigaction sa = {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
}

void request_stop() { on_stop_signal(SIGTERM); }
void clear_stop_request() { stop_flag = 0; }

}  // namespace kvn
