// The console keyboard: standard input when it is a terminal, read a key at a time.
#include "platform/platform.h"

#include <deque>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace kvn {

namespace {

bool raw_mode = false;
struct termios saved_mode;
std::deque<int> pushed;

void restore_terminal() {
  if (raw_mode) tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
  raw_mode = false;
}

}  // namespace

void keyboard_open() {
  if (raw_mode || !isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_mode) != 0) return;
  struct termios t = saved_mode;
  // Ctrl-C, Ctrl-S and Ctrl-Q reach the program as keys (3, 19, 17), as the PC keyboard gave them,
  // instead of raising SIGINT or stopping the terminal's output.
  t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG));
  t.c_iflag &= static_cast<tcflag_t>(~(IXON | ICRNL));
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0) {
    raw_mode = true;
    atexit(restore_terminal);
  }
}

void keyboard_close() { restore_terminal(); }

int poll_key() {
  if (!pushed.empty()) {
    int k = pushed.front();
    pushed.pop_front();
    return k;
  }
  if (!raw_mode) return -1;
  struct pollfd p = {STDIN_FILENO, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return -1;
  unsigned char c;
  if (::read(STDIN_FILENO, &c, 1) != 1) return -1;
  return c;
}

void keyboard_push_for_test(int key) { pushed.push_back(key); }

}  // namespace kvn
