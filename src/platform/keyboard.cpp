// The console keyboard: standard input when it is a terminal, read a key at a time.
#include "platform/platform.h"

#include <deque>
#include <string>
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

bool byte_waiting() {
  struct pollfd p = {STDIN_FILENO, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// A terminal sends the keys without an ASCII code as escape sequences that arrive together; they
// come back as minus the PC scan code of the key, so that an arrow key is never taken for ESC.
// ESC alone is 27.
int escape_sequence_key() {
  if (!byte_waiting()) return 27;
  char seq[8];
  ssize_t n = ::read(STDIN_FILENO, seq, sizeof seq);
  if (n <= 0) return 27;
  std::string s(seq, static_cast<size_t>(n));
  struct Key { const char* seq; int scan; };
  static const Key kKeys[] = {
      {"[A", 72}, {"[B", 80}, {"[C", 77}, {"[D", 75}, {"[H", 71}, {"[F", 79}, {"OH", 71},
      {"OF", 79}, {"[1~", 71}, {"[4~", 79}, {"[2~", 82}, {"[3~", 83}, {"[5~", 73}, {"[6~", 81},
      {"OP", 59}, {"OQ", 60}, {"OR", 61}, {"OS", 62}, {"[15~", 63}, {"[17~", 64}, {"[18~", 65},
      {"[19~", 66}, {"[20~", 67}, {"[21~", 68},
  };
  for (const auto& k : kKeys) {
    if (s == k.seq) return -k.scan;
  }
  return -1;  // a sequence for a key the PC keyboard did not have: no key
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
  if (c == 27) return escape_sequence_key();
  return c;
}

void keyboard_push_for_test(int key) { pushed.push_back(key); }

}  // namespace kvn
