// The start of a receive: on a socket or pipe the first invitation goes out as soon as this side's
// own output has left, on a serial port after the whole second; the bytes on the line are the same
// either way, and peers that keep the full pause or answer an invitation late are served.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "exchange/command.h"
#include "exchange/exchange.h"
#include "support/test_support.h"
#include "wire.h"
#include "support/the_call.h"

namespace kvn {
namespace {

using test::frame;
using test::peer_getc;
using test::peer_put;

constexpr int kWait = 6000;  // ms a scripted peer waits for one answer
constexpr const char* kFullPause = "KVN_BENCH_FULL_RECEIVE_PAUSE";

std::string read_n(int fd, size_t n) {
  std::string got;
  while (got.size() < n) {
    int c = peer_getc(fd, kWait);
    if (c < 0) break;
    got += static_cast<char>(c);
  }
  return got;
}

// In this process on the fake clock: the sender's EOT already waits on the line, so the receive
// takes exactly its pause, the first invitation and the EOT's check.
class ReceiveStartTest : public test::FakeClockTransferTest {
 protected:
  void TearDown() override {
    unsetenv(kFullPause);
    FakeClockTransferTest::TearDown();
  }
  // Fake tenths from the start of an empty transfer to its end.
  uint32_t empty_transfer_tenths() {
    uint32_t t0 = monotonic_tenths();
    EXPECT_EQ(1, readfile(test::the_call().xfer, [](const uint8_t*, int) { return 1; }));
    return monotonic_tenths() - t0;
  }
};

TEST_F(ReceiveStartTest, SocketLineInvitesOnceItsOutputHasLeftUnlessTheFullPauseIsForced) {
  for (bool forced : {false, true}) {
    if (forced) setenv(kFullPause, "1", 1);
    test::LinePair line;
    serial_attach_fd(0, line.a);
    peer_put(line.b, std::string(1, kEot));
    uint32_t tenths = empty_transfer_tenths();
    if (forced) {
      EXPECT_GE(tenths, 10u);
    } else {
      EXPECT_LT(tenths, 5u);
    }
    EXPECT_EQ(std::string({static_cast<char>(kCrcInvite), static_cast<char>(kAck)}), read_n(line.b, 2))
        << "forced " << forced;
    serial_reset();
    close(line.b);
  }
}

TEST_F(ReceiveStartTest, SerialPortKeepsTheWholeSecond) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(0, grantpt(master));
  ASSERT_EQ(0, unlockpt(master));
  std::string error;
  ASSERT_TRUE(serial_open(0, std::string("tty:") + ptsname(master) + ",clocal", error)) << error;
  com_init(test::the_call().line());
  peer_put(master, std::string(1, kEot));
  EXPECT_GE(empty_transfer_tenths(), 10u);
  EXPECT_EQ(std::string({static_cast<char>(kCrcInvite), static_cast<char>(kAck)}), read_n(master, 2));
  serial_reset();
  close(master);
}

class ReceiveStartPeerTest : public test::ScriptedPeerTest {
 protected:
  void TearDown() override {
    unsetenv(kFullPause);
    test::ScriptedPeerTest::TearDown();
  }
  test::ScratchDir dir;
};

// The last bytes of what this side sent may still wait in its own buffer when the next receive
// starts (the peer reads slowly): they go out whole, ahead of the invitation, instead of being
// purged.
TEST_F(ReceiveStartPeerTest, OutputStillQueuedWhenAReceiveStartsLeavesWholeBeforeTheInvitation) {
  int small = 4096;
  ASSERT_EQ(0, setsockopt(line.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
  int started[2];
  ASSERT_EQ(0, pipe(started));
  pid_t pid = start([&] {
    close(started[0]);
    uint8_t chunk[512];
    std::memset(chunk, 'p', sizeof chunk);
    while (com_output_empty(test::the_call().line())) fossil_block_call(kFnWriteBlock << 8, sizeof chunk, chunk, 0);
    com_putc(test::the_call().line(), 'M');  // queued behind the rest
    if (write(started[1], "s", 1) != 1) return 2;
    return rcv_block_file(test::the_call().xfer, "in.dat") ? 1 : 0;
  });
  close(started[1]);
  char s;
  ASSERT_EQ(1, read(started[0], &s, 1));
  close(started[0]);
  int c;
  long filler = 0;
  while ((c = peer_getc(line.b, kWait)) == 'p') ++filler;
  EXPECT_GT(filler, 0);
  EXPECT_EQ('M', c);
  EXPECT_EQ(kCrcInvite, peer_getc(line.b, kWait));
  std::string b1 = test::pattern(128, 7);
  peer_put(line.b, frame(1, b1, true));
  EXPECT_EQ(kAck, peer_getc(line.b, kWait));
  EXPECT_TRUE(test::transfer_ended(line.b, pid, kWait));
  EXPECT_EQ(b1, test::read_file("in.dat"));
}

// A command sent, then its reply awaited: the reply's sender is busy and reaches its wait for the
// invitation only after the receiver has invited twice ("C", then NAK three seconds later). It
// answers the newest invitation; the reply arrives once, and the repeat of its block (as if an
// ACK had been lost) is not delivered twice.
TEST_F(ReceiveStartPeerTest, SenderThatAnswersTheInvitationLateIsServed) {
  pid_t pid = start([] {
    test::the_call().xfer.mode = 'X';
    size_t n = compose_cmd(test::the_call(), NET_PASSWORD, "secret");
    bool accepted = send_net_cmd(test::the_call(), true, n);
    return accepted && std::string(reply_text(test::the_call())) == "late but whole" ? 1 : 0;
  });
  // The command, answered as any receiver would.
  peer_put(line.b, std::string(1, kCrcInvite));
  int first = peer_getc(line.b, kWait);
  ASSERT_EQ(kSoh, first);
  int number;
  std::string data;
  ASSERT_TRUE(test::peer_read_frame(line.b, first, true, number, data));
  EXPECT_EQ(std::string("\xCA" "secret", 7), data.substr(0, 7));
  peer_put(line.b, std::string(1, kAck));
  EXPECT_EQ(kEot, peer_getc(line.b, kWait));
  peer_put(line.b, std::string(1, kAck));
  // The reply: only now does this peer look at the line.
  EXPECT_EQ(kCrcInvite, peer_getc(line.b, kWait));
  EXPECT_EQ(kNak, peer_getc(line.b, kWait));
  std::string reply = std::string(1, '\1') + "late but whole" + std::string(1, '\0');
  reply.resize(128, static_cast<char>(kSub));
  peer_put(line.b, frame(1, reply, false));
  EXPECT_EQ(kAck, peer_getc(line.b, kWait));
  peer_put(line.b, frame(1, reply, false));
  EXPECT_EQ(kAck, peer_getc(line.b, kWait));
  EXPECT_TRUE(test::transfer_ended(line.b, pid, kWait));
}

// Both directions between this side and a peer that keeps the whole second before each of its
// receives: commands, replies and a file each way arrive whole and once.
TEST_F(ReceiveStartPeerTest, PeerThatKeepsTheFullPauseIsServedBothWays) {
  std::string ours = test::pattern(5000, 11), theirs = test::pattern(3000, 12);
  test::write_file("ours.dat", ours);
  test::write_file("theirs.dat", theirs);
  pid_t pid = start([] {
    setenv(kFullPause, "1", 1);
    get_net_cmd(test::the_call());
    if (test::the_call().cmd_buf[0] != NET_SEND_FILE) return 2;
    if (!rcv_block_file(test::the_call().xfer, "got_ours.dat", [](bool opened) { receive_reply(test::the_call(), opened); })) return 3;
    test::the_call().xfer.mode = 'Y';
    if (!send_net_cmd(test::the_call(), true, compose_cmd(test::the_call(), NET_MAIL))) return 4;
    return send_file(test::the_call().xfer, "theirs.dat") ? 1 : 5;
  });
  serial_attach_fd(0, line.b);  // the driver takes the descriptor over
  line.b = -1;
  test::the_call().xfer.mode = 'Y';
  ASSERT_TRUE(send_net_cmd(test::the_call(), true, compose_cmd(test::the_call(), NET_SEND_FILE)));
  ASSERT_EQ(1, send_file(test::the_call().xfer, "ours.dat"));
  get_net_cmd(test::the_call());
  EXPECT_EQ(NET_MAIL, test::the_call().cmd_buf[0]);
  ASSERT_EQ(1, rcv_block_file(test::the_call().xfer, "got_theirs.dat", [](bool opened) { receive_reply(test::the_call(), opened); }));
  EXPECT_EQ(1, test::wait_exit(pid));
  EXPECT_TRUE(test::same_up_to_padding(ours, test::read_file("got_ours.dat")));
  EXPECT_TRUE(test::same_up_to_padding(theirs, test::read_file("got_theirs.dat")));
}

}  // namespace
}  // namespace kvn
