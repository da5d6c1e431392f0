// Commands, replies and the identification on the wire.
#include <gtest/gtest.h>

#include "common/host.h"
#include "common/tables.h"
#include "exchange/command.h"
#include "exchange/exchange.h"
#include "protocol/wire_peer.h"
#include "support/scripted_line.h"
#include "transfer/xmodem.h"
#include "support/test_support.h"
#include "support/the_call.h"

namespace kvn::test {
namespace {

// Each test forks a peer that speaks the other end of the line. After the fork the two processes
// have separate memory, so what the peer composes in its own cmd_buf reaches this side only over
// the wire.
class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override { test::reset_state(test::Layer::exchange); }
  void TearDown() override { serial_reset(); }
};

TEST_F(ExchangeTest, ThreeByteCommandIsOnePaddedShortBlockEvenInOneKMode) {
  pid_t pid = fork_peer([] {
    test::the_call().xfer.mode = 'Y';
    size_t n = compose_cmd(test::the_call(), NET_YMODEM, "1");
    send_net_cmd(test::the_call(), false, n);
  });
  com_putc(test::the_call().line(), kCrcInvite);
  uint8_t frame[3 + 128 + 2];
  ASSERT_EQ(com_read_block(test::the_call().line(), 10, frame, sizeof frame), 1);
  EXPECT_EQ(frame[0], kSoh);
  EXPECT_EQ(frame[1], 1);
  EXPECT_EQ(frame[3], NET_YMODEM);
  EXPECT_EQ(frame[4], '1');
  EXPECT_EQ(frame[5], 0);
  for (int i = 3; i < 128; ++i) EXPECT_EQ(frame[3 + i], kSub) << i;
  EXPECT_EQ(crc16(frame + 3, 128), (frame[131] << 8) | frame[132]);
  com_putc(test::the_call().line(), kAck);
  EXPECT_EQ(com_getc_timed(test::the_call().line(), 10), kEot);
  com_putc(test::the_call().line(), kAck);
  wait_peer(pid);
}

TEST_F(ExchangeTest, OverLongMessageKeepsTheBlocksThatFit) {
  std::string message;
  for (int i = 0; i < 1100; ++i) message += static_cast<char>('a' + i % 26);
  pid_t pid = fork_peer([&] {
    send_start(test::the_call().xfer);
    send_bytes(test::the_call().xfer, reinterpret_cast<const uint8_t*>(message.data()), message.size());
    send_finish(test::the_call().xfer);
  });
  get_net_cmd(test::the_call());
  wait_peer(pid);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(test::the_call().cmd_buf), 1024), message.substr(0, 1024));
  EXPECT_EQ(test::the_call().cmd_buf[1024], 0);
}

// A 100 KiB message still arrives (its first 1024 bytes kept); one that goes on past 128 KiB is
// refused, so blocks that never end cannot hold the line.
TEST_F(ExchangeTest, EndlessMessageIsRefusedPastItsLimit) {
  fake_clock_enable(WallTime{2026, 1, 1, 12, 0, 0, 0});
  for (long blocks : {100L, -1L}) {
    serial_reset();
    ScriptedLine& line = attach_scripted_line();
    send_blocks(line, blocks, 'm');
    get_net_cmd(test::the_call());
    EXPECT_EQ(line.hung_up, blocks < 0) << blocks;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(test::the_call().cmd_buf), 4), "mmmm");
    EXPECT_EQ(test::the_call().cmd_buf[1024], 0);
  }
  fake_clock_disable();
}

TEST_F(ExchangeTest, PaddingBytesAreDroppedWhereverTheyStand) {
  pid_t pid = fork_peer([] { send_net_reply(test::the_call(), 1, "ok\x1Ago\x1A"); });
  get_net_cmd(test::the_call());
  wait_peer(pid);
  EXPECT_EQ(test::the_call().cmd_buf[0], 1);
  EXPECT_STREQ(reply_text(test::the_call()), "okgo");
}

TEST_F(ExchangeTest, IdentificationIsIdAndNameEachWithItsNul) {
  default_host().cfg.set_node_id("1-555-0777");
  default_host().cfg.set_node_name("Lakeside");
  pid_t pid = fork_peer([] { send_net_id(test::the_call()); });
  get_net_cmd(test::the_call());
  wait_peer(pid);
  const char* at = reinterpret_cast<const char*>(test::the_call().cmd_buf);
  EXPECT_STREQ(at, "1-555-0777");
  EXPECT_STREQ(at + 11, "Lakeside");
  EXPECT_EQ(test::the_call().cmd_buf[20], 0);
}

// The peer, instead of inviting the command, sends stray bytes (and keeps the line until it is hung
// up) or hangs up at once.
TEST_F(ExchangeTest, FailedSendLeavesItsReasonAsTheReplyText) {
  struct Case { const char* peer; const char* reason; } cases[] = {
      {"xxxxxxxxxx", "Didn't Sync"}, {"", "No carrier"}};
  for (const Case& c : cases) {
    std::string stray = c.peer;
    pid_t pid = fork_peer([stray] {
      if (stray.empty()) return;
      for (char b : stray) com_putc(test::the_call().line(), b);
      while (com_carrier(test::the_call().line())) give_up_slice();
    });
    std::memset(test::the_call().cmd_buf, 0xEE, kCmdBufSize);
    EXPECT_FALSE(send_net_cmd(test::the_call(), true, compose_cmd(test::the_call(), NET_MAIL))) << c.reason;
    EXPECT_STREQ(reply_text(test::the_call()), c.reason);
    EXPECT_EQ(test::the_call().cmd_buf[kCmdBufSize - 1], 0);
    wait_peer(pid);
  }
}

TEST_F(ExchangeTest, ComposedCommandsCarryTheirZeroFillAndNeverOverflow) {
  std::memset(test::the_call().cmd_buf, 0xEE, kCmdBufSize);
  EXPECT_EQ(compose_cmd_fixed(test::the_call(), NET_ROUTE_MAIL, "1-555-0900", "Far"), 127u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(test::the_call().cmd_buf), 16),
            std::string("\x09" "1-555-0900\0Far\0\0", 16));
  for (int i = 16; i < 128; ++i) EXPECT_EQ(test::the_call().cmd_buf[i], 0) << i;
  EXPECT_EQ(compose_cmd_fixed(test::the_call(), NET_FILE_REQ, std::string(100, 'r').c_str(), std::string(30, 'p').c_str()),
            0u);
  EXPECT_EQ(compose_cmd(test::the_call(), NET_PASSWORD, std::string(2000, 'x').c_str()), 0u);
  EXPECT_EQ(compose_cmd(test::the_call(), NET_PASSWORD, "pw"), 4u);
  EXPECT_STREQ(cmd_arg(test::the_call(), 0), "pw");
  EXPECT_STREQ(cmd_arg(test::the_call(), 5), "");  // past the last string: empty, never past the buffer
}

}  // namespace
}  // namespace kvn::test
