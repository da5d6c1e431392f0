// Two ends of a line in two processes: a socketpair, a forked child running one end through the
// driver, raw peer helpers for scripted ends, and a relay that damages what passes.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/netconfig.h"
#include "common/netlog.h"
#include "common/tables.h"
#include "exchange/command.h"
#include "platform/platform.h"
#include "serial/driver.h"
#include "transfer/xmodem.h"
#include "support/test_support.h"

namespace kvn::test {

inline void reset_transfer_state() {
  signal(SIGPIPE, SIG_IGN);
  test::reset_state(test::Layer::transfer);
  set_console_stream(nullptr);
}

// A transfer in this process on the scripted line and the fake clock, so the protocol's minutes
// cost nothing.
class FakeClockTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_transfer_state();
    fake_clock_enable(WallTime{2026, 1, 1, 12, 0, 0, 0});
  }
  void TearDown() override {
    serial_reset();
    fake_clock_disable();
  }
};

// How many times `b` stands in what an end sent.
inline size_t count_of(const std::string& sent, uint8_t b) {
  size_t n = 0;
  for (char c : sent) n += static_cast<uint8_t>(c) == b;
  return n;
}

struct LinePair {
  int a = -1;
  int b = -1;
  LinePair() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
      a = sv[0];
      b = sv[1];
    }
  }
};

// Runs `body` in a forked child with `fd` attached as its port 0 and the descriptors of
// `close_fds` closed; the child's exit status is what `body` returns.
inline pid_t run_end(int fd, const std::vector<int>& close_fds, const std::function<int()>& body) {
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    for (int c : close_fds) close(c);
    reset_transfer_state();
    serial_attach_fd(0, fd);
    int r = body();
    fflush(stdout);
    _exit(r);
  }
  return pid;
}

inline int wait_exit(pid_t pid) {
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

inline int peer_getc(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return -1;
  uint8_t c;
  return read(fd, &c, 1) == 1 ? c : -1;
}

inline bool peer_sees_hangup(int fd, int timeout_ms) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    uint8_t buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return true;
  }
}

inline void peer_put(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// A scripted sender's EOT: acknowledged, and the receiving child then ends with success.
inline ::testing::AssertionResult transfer_ended(int fd, pid_t receiver, int timeout_ms) {
  peer_put(fd, std::string(1, kEot));
  int answer = peer_getc(fd, timeout_ms);
  if (answer != kAck) return ::testing::AssertionFailure() << "EOT answered with " << answer;
  int status = wait_exit(receiver);
  if (status != 1) return ::testing::AssertionFailure() << "receiver ended with " << status;
  return ::testing::AssertionSuccess();
}

inline std::string frame(int number, const std::string& data, bool crc) {
  std::string f;
  f += static_cast<char>(data.size() == 1024 ? kStx : kSoh);
  f += static_cast<char>(number & 0xFF);
  f += static_cast<char>(255 - (number & 0xFF));
  f += data;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data());
  if (crc) {
    uint16_t c = crc16(p, data.size());
    f += static_cast<char>(c >> 8);
    f += static_cast<char>(c & 0xFF);
  } else {
    uint8_t sum = 0;
    for (size_t i = 0; i < data.size(); ++i) sum = static_cast<uint8_t>(sum + p[i]);
    f += static_cast<char>(sum);
  }
  return f;
}

inline bool peer_read_frame(int fd, int first, bool crc, int& number, std::string& data) {
  size_t size = first == kStx ? 1024 : 128;
  std::string rest;
  size_t want = 2 + size + (crc ? 2 : 1);
  while (rest.size() < want) {
    int c = peer_getc(fd, 5000);
    if (c < 0) return false;
    rest += static_cast<char>(c);
  }
  number = static_cast<uint8_t>(rest[0]);
  data = rest.substr(2, size);
  return frame(number, data, crc) == static_cast<char>(first) + rest;
}

enum class Fault { none, corrupt, drop, duplicate };
struct RelayPlan {
  Fault fault = Fault::none;
  double rate = 0;                // per byte from the sender
  uint32_t seed = 1;
  long cut_after = -1;            // close both sides after this many bytes from the sender
  bool hide_crc_invites = false;  // the sender sees only NAK invitations, so checksum mode
};

// Joins `sender_fd` and `receiver_fd` in a child; its exit status is the number of faults made
// (at most 255).
inline pid_t start_relay(int sender_fd, int receiver_fd, const RelayPlan& plan,
                         const std::vector<int>& close_in_child) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  for (int fd : close_in_child) close(fd);
  uint32_t rng = plan.seed ? plan.seed : 1;
  auto chance = [&] {
    rng ^= rng << 13;
    rng ^= rng >> 17;
    rng ^= rng << 5;
    return (rng % 1000000) < plan.rate * 1000000;
  };
  int faults = 0;
  long forwarded = 0;
  for (;;) {
    pollfd p[2] = {{sender_fd, POLLIN, 0}, {receiver_fd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) break;
    uint8_t buf[4096];
    if (p[0].revents) {
      ssize_t n = read(sender_fd, buf, sizeof buf);
      if (n <= 0) break;
      std::string out;
      for (ssize_t i = 0; i < n; ++i) {
        if (plan.cut_after >= 0 && forwarded >= plan.cut_after) break;
        ++forwarded;
        char c = static_cast<char>(buf[i]);
        if (plan.fault != Fault::none && chance()) {
          ++faults;
          if (plan.fault == Fault::corrupt) c = static_cast<char>(c ^ (1 << (rng % 8)));
          if (plan.fault == Fault::drop) continue;
          if (plan.fault == Fault::duplicate) out += c;
        }
        out += c;
      }
      peer_put(receiver_fd, out);
      if (plan.cut_after >= 0 && forwarded >= plan.cut_after) break;
    }
    if (p[1].revents) {
      ssize_t n = read(receiver_fd, buf, sizeof buf);
      if (n <= 0) break;
      std::string out;
      for (ssize_t i = 0; i < n; ++i) {
        if (plan.hide_crc_invites && buf[i] == kCrcInvite) continue;
        out += static_cast<char>(buf[i]);
      }
      peer_put(sender_fd, out);
    }
  }
  close(sender_fd);
  close(receiver_fd);
  _exit(faults > 255 ? 255 : faults);
}

// The sender in a child, the receiver here, joined directly or through a relay.
struct TransferRun {
  int sender_status = -1;
  int receiver_result = -1;
  int relay_faults = -1;
};

inline TransferRun run_transfer(const std::function<int()>& send_body,
                                const std::function<int()>& receive_body,
                                const RelayPlan* plan = nullptr) {
  TransferRun run;
  LinePair s;
  if (!plan) {
    pid_t sender = run_end(s.a, {s.b}, send_body);
    close(s.a);
    serial_attach_fd(0, s.b);
    run.receiver_result = receive_body();
    serial_reset();
    run.sender_status = wait_exit(sender);
    return run;
  }
  LinePair r;
  pid_t relay = start_relay(s.b, r.b, *plan, {s.a, r.a});
  pid_t sender = run_end(s.a, {s.b, r.a, r.b}, send_body);
  close(s.a);
  close(s.b);
  close(r.b);
  serial_attach_fd(0, r.a);
  run.receiver_result = receive_body();
  serial_reset();
  run.sender_status = wait_exit(sender);
  run.relay_faults = wait_exit(relay);
  return run;
}

inline std::string pattern(size_t size, uint32_t seed, bool text_only = false) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    uint8_t b = static_cast<uint8_t>(x >> 16);
    s[i] = static_cast<char>(text_only ? 'a' + b % 26 : b);
  }
  return s;
}

inline ::testing::AssertionResult same_up_to_padding(const std::string& sent, const std::string& got) {
  if (got.size() < sent.size()) return ::testing::AssertionFailure() << "short: " << got.size();
  if (got.compare(0, sent.size(), sent) != 0) return ::testing::AssertionFailure() << "data differ";
  if (got.size() % 128 != 0) return ::testing::AssertionFailure() << "not whole blocks: " << got.size();
  if (got.size() - sent.size() >= 1024) return ::testing::AssertionFailure() << "too much padding";
  for (size_t i = sent.size(); i < got.size(); ++i)
    if (got[i] != static_cast<char>(kSub)) return ::testing::AssertionFailure() << "padding byte " << i;
  return ::testing::AssertionSuccess();
}

// A fixture with our end of the line in a forked child (its events in events.txt) and the test as
// the scripted peer on line.b.
class ScriptedPeerTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_transfer_state(); }
  void TearDown() override {
    if (line.b >= 0) close(line.b);
  }
  pid_t start(const std::function<int()>& body) {
    pid_t pid = run_end(line.a, {line.b}, [body] {
      set_console_stream(fopen("events.txt", "w"));
      return body();
    });
    close(line.a);
    return pid;
  }
  LinePair line;
};

}  // namespace kvn::test
