// The attack on the answering line: a caller that connects and says nothing, and one that sends a
// byte every few seconds and never a sync sequence, each holding the only line while every other
// caller gets BUSY. On the virtual modem and on a handed-over line such a caller is dropped once
// it has had the time a real caller needs to identify itself, and the next caller gets through.
// The waits are generous: the test tells "dropped" from "held for the handshake's two minutes",
// nothing finer.
#include <poll.h>
#include <sys/socket.h>

#include <chrono>

#include "e2e/mail_harness.h"
#include "e2e/whole_call.h"

namespace kvn::e2e {
namespace {

constexpr int kDroppedWithinSeconds = 90;  // the handshake alone used to hold the line 120 s

// A connection to the loopback port, tried for a few seconds while the listener comes up.
int connect_to(int port) {
  for (int i = 0; i < 100; ++i) {
    int fd = test::loopback_connect(port);
    if (fd >= 0) return fd;
    usleep(50000);
  }
  return -1;
}

// Holds the connection, sending one byte every `every_seconds` (0: never), until the other side
// closes it or `seconds` pass; the seconds it took, or -1 when it was never dropped.
int hold_until_dropped(int fd, int every_seconds, int seconds) {
  auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  };
  long next_byte = 0;
  while (elapsed() < seconds) {
    if (every_seconds > 0 && elapsed() >= next_byte) {
      if (send(fd, "x", 1, MSG_NOSIGNAL) < 0) return static_cast<int>(elapsed());
      next_byte = elapsed() + every_seconds;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) > 0) {
      char buf[512];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return static_cast<int>(elapsed());
    }
  }
  return -1;
}

TEST_F(WholeCall, SilentAndTricklingCallersAreDroppedAndTheNextCallerGetsThrough) {
  add_nodes({"--poll"}, {});
  start_alpha();
  for (int every : {0, 5}) {
    SCOPED_TRACE(every ? "a byte every 5 s" : "silent");
    int fd = connect_to(port_a_);
    ASSERT_GE(fd, 0);
    int took = hold_until_dropped(fd, every, kDroppedWithinSeconds);
    close(fd);
    EXPECT_GE(took, 0) << "the caller held the line";
    std::printf("%s caller dropped after %d s\n", every ? "trickling" : "silent", took);
    EXPECT_TRUE(wait_for_event(alpha_, every ? "40:Caller dropped: no identification in time"
                                             : "40:Caller dropped: it said nothing", 10));
  }
  int calls = count(netlog(alpha_), "17:");
  EXPECT_EQ(wait_exit(start_bravo(), 100), 0);
  EXPECT_TRUE(wait_for_event(alpha_, "17:", 30, calls + 1));
  stop_alpha();
  EXPECT_TRUE(has(netlog(alpha_), "29:Bravo (1-555-0200)"));
  EXPECT_TRUE(has(netlog(bravo_), "22:")) << "the call went all the way to the reversal";
}

// A handed-over call (socat runs the networker on the connection, as inetd would): a silent
// caller ends the networker's run instead of holding it through every handshake attempt.
TEST_F(WholeCall, SilentCallerOnAHandedOverLineIsDropped) {
  if (std::system("command -v socat >/dev/null 2>&1") != 0) GTEST_SKIP() << "no socat";
  add_nodes({"--poll"}, {});
  std::string out = scratch_.file("alpha.out");
  pid_t socat = start_handed_over(alpha_, port_a_, out);
  int fd = connect_to(port_a_);
  ASSERT_GE(fd, 0);
  int took = hold_until_dropped(fd, 0, kDroppedWithinSeconds);
  close(fd);
  EXPECT_GE(took, 0) << "the caller held the line";
  std::printf("silent caller on a handed-over line dropped after %d s\n", took);
  EXPECT_EQ(wait_exit(socat, 30), 0) << read_file(out);
  EXPECT_TRUE(has(netlog(alpha_), "40:Caller dropped: it said nothing")) << read_file(out);
  EXPECT_TRUE(file_exists(alpha_ + "/krvntabl.sys"));
}

}  // namespace
}  // namespace kvn::e2e
