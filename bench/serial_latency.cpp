// Round-trip latency through the virtual modem on 127.0.0.1: two processes, each with its own
// virtual modem on port 0, connected by ATD and ATA; 1,000 one-byte echoes with com_putc and
// com_getc_timed. Prints the median and the spread.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "common/host.h"
#include "common/netconfig.h"
#include "common/tables.h"
#include "platform/platform.h"
#include "serial/driver.h"

using namespace kvn;

namespace {

// Echoes the answering side makes before it waits for the carrier to drop. The first goes to the
// caller's opening 's', which leaves 999 to be timed.
constexpr int kRounds = 1000;

// The benchmark's line: port 0, its carrier on the same port.
ComLine bench_line = com_line(0);

// The monotonic clock is used so that setting the system time cannot distort a round trip.
double now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

void send_text(const std::string& s) {
  for (char c : s) com_putc(bench_line, static_cast<unsigned char>(c));
}

bool wait_for(const std::string& word, int seconds) {
  std::string got;
  for (int i = 0; i < seconds * 100; ++i) {
    while (com_char_ready(bench_line)) got += static_cast<char>(com_getc(bench_line));
    if (got.find(word) != std::string::npos) return true;
    give_up_slice();
  }
  return false;
}

void open_modem() {
  std::string error;
  if (!serial_open(0, "tcp:listen=127.0.0.1:0", error)) {
    fprintf(stderr, "virtual modem: %s\n", error.c_str());
    _exit(1);
  }
  com_init(bench_line);
  send_text("ATE0\r");
  wait_for("OK", 2);
}

}  // namespace

int main() {
  netconfig_reset(default_host());
  tables_reset(default_host());
  int port_pipe[2];
  if (pipe(port_pipe) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {  // the echoing side answers
    open_modem();
    int port = serial_listen_port(0);
    if (write(port_pipe[1], &port, sizeof port) != sizeof port) _exit(1);
    if (!wait_for("RING", 10)) _exit(2);
    send_text("ATA\r");
    if (!wait_for("CONNECT", 5)) _exit(3);
    for (int i = 0; i < kRounds; ++i) {
      int c = com_getc_timed(bench_line, 5);
      if (c < 0) _exit(4);
      com_putc(bench_line, c);
    }
    while (com_carrier(bench_line)) give_up_slice();
    _exit(0);
  }
  int port = 0;
  if (read(port_pipe[0], &port, sizeof port) != sizeof port) return 1;
  open_modem();
  send_text("ATDT127.0.0.1:" + std::to_string(port) + "\r");
  if (!wait_for("CONNECT", 10)) {
    fprintf(stderr, "no connection\n");
    return 1;
  }
  // Until the far side has answered, its modem drops what we send: wait for the first echo.
  while (true) {
    com_putc(bench_line, 's');
    if (com_getc_timed(bench_line, 0) == 's') break;
  }
  std::vector<double> rtt;
  rtt.reserve(kRounds);
  for (int i = 1; i < kRounds; ++i) {
    double t0 = now_us();
    com_putc(bench_line, i & 0xFF);
    int c = com_getc_timed(bench_line, 5);
    double t1 = now_us();
    if (c != (i & 0xFF)) {
      fprintf(stderr, "echo %d came back as %d\n", i, c);
      return 1;
    }
    rtt.push_back(t1 - t0);
  }
  com_lower_dtr(bench_line);
  waitpid(child, nullptr, 0);
  std::sort(rtt.begin(), rtt.end());
  auto pct = [&](double p) { return rtt[static_cast<size_t>(p * (rtt.size() - 1))]; };
  printf("serial_latency: %zu one-byte round trips through the virtual modem on 127.0.0.1\n", rtt.size());
  printf("  median %.1f us   p10 %.1f us   p90 %.1f us   p99 %.1f us   max %.1f us   (target: median <= 200 us)\n",
         pct(0.5), pct(0.1), pct(0.9), pct(0.99), rtt.back());
  return 0;
}
