// The sending end against a scripted receiver: block layout and padding, checksum fallback, NAKed
// blocks, failed starts and files that cannot be read.
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "wire.h"
#include "support/the_call.h"

namespace kvn {
namespace {

using test::peer_getc;
using test::peer_put;

constexpr int kWait = 6000;

class SendTest : public test::ScriptedPeerTest {
 protected:
  // Acknowledges every block; returns "S<number>:<data length>" or "X<number>" per frame
  // (S for SOH, X for STX) and "E" for the EOT, collecting the data.
  std::string receive_all(int invite, bool crc, std::string& data) {
    if (invite >= 0) peer_put(line.b, std::string(1, static_cast<char>(invite)));
    std::string layout;
    for (;;) {
      int c = peer_getc(line.b, kWait);
      if (c == kEot) {
        peer_put(line.b, std::string(1, kAck));
        return layout + "E";
      }
      int number = 0;
      std::string block;
      if ((c != kSoh && c != kStx) || !test::peer_read_frame(line.b, c, crc, number, block))
        return layout + "?";
      layout += (c == kSoh ? "S" : "X") + std::to_string(number) + " ";
      data += block;
      peer_put(line.b, std::string(1, kAck));
    }
  }
  test::ScratchDir dir;
};

int send_data(size_t size, char mode) {
  test::the_call().xfer.mode = mode;
  if (!send_start(test::the_call().xfer)) return 2;
  std::string d = test::pattern(size, 9);
  int healthy = send_bytes(test::the_call().xfer, reinterpret_cast<const uint8_t*>(d.data()), d.size());
  int finished = send_finish(test::the_call().xfer);
  return healthy && finished ? 0 : !healthy && !finished ? 3 : 4;
}

TEST_F(SendTest, BlockLayoutAndPaddingOfOneKilobyteMode) {
  struct Case {
    size_t size;
    const char* layout;
    size_t padded;
  };
  for (Case c : {Case{0, "E", 0}, Case{1024, "X1 E", 1024}, Case{1100, "X1 S2 E", 1152},
                 Case{1200, "X1 X2 E", 2048}}) {
    test::LinePair l;
    std::swap(line, l);
    pid_t pid = start([&] { return send_data(c.size, 'Y'); });
    std::string data;
    EXPECT_EQ(c.layout, receive_all(kCrcInvite, true, data)) << c.size;
    EXPECT_EQ(0, test::wait_exit(pid));
    EXPECT_TRUE(test::same_up_to_padding(test::pattern(c.size, 9), data)) << c.size;
    EXPECT_EQ(c.padded, data.size());
    close(line.b);
    std::swap(line, l);
  }
}

TEST_F(SendTest, NakInvitationGivesChecksumBlocksOf128AndStaysInXMode) {
  pid_t pid = start([] {
    int r = send_data(300, 'Y');
    return r != 0 ? r : test::the_call().xfer.mode == 'X' ? 0 : 5;
  });
  std::string data;
  EXPECT_EQ("S1 S2 S3 E", receive_all(kNak, false, data));
  EXPECT_EQ(0, test::wait_exit(pid));
  EXPECT_TRUE(test::same_up_to_padding(test::pattern(300, 9), data));
}

// A receiver that waited for us has sent "C" and then NAK; it now reads checksum blocks.
TEST_F(SendTest, NewestOfSeveralWaitingInvitationsDecidesTheMode) {
  std::string data;
  peer_put(line.b, std::string("C") + static_cast<char>(kNak));
  pid_t pid = start([] { return send_data(200, 'Y'); });
  EXPECT_EQ("S1 S2 E", receive_all(-1, false, data));
  EXPECT_EQ(0, test::wait_exit(pid));
}

TEST_F(SendTest, NakedBlockGoesOutTenTimesWithItsNumberThenTheTransferFails) {
  pid_t pid = start([] { return send_data(128, 'X'); });
  peer_put(line.b, "C");
  int sendings = 0;
  for (;;) {
    int c = peer_getc(line.b, kWait);
    int number = 0;
    std::string block;
    if (c != kSoh || !test::peer_read_frame(line.b, c, true, number, block)) break;
    EXPECT_EQ(1, number);
    ++sendings;
    peer_put(line.b, std::string(1, kNak));
  }
  EXPECT_EQ(10, sendings);
  EXPECT_TRUE(test::peer_sees_hangup(line.b, 15000));
  EXPECT_EQ(3, test::wait_exit(pid));
  EXPECT_NE(std::string::npos, test::read_file("events.txt").find("wc end error"));
}

TEST_F(SendTest, StartFailureKeepsItsReasonAndHangsUp) {
  struct Case {
    const char* peer;  // what the receiver does instead of inviting
    const char* reason;
  };
  for (Case c : {Case{"xxxxxxxxxx", "Didn't Sync"}, Case{"", "No carrier"}}) {
    test::LinePair l;
    std::swap(line, l);
    std::string reason = c.reason;
    pid_t pid = start([reason] {
      if (send_start(test::the_call().xfer)) return 1;
      if (send_byte(test::the_call().xfer, 'a') || send_finish(test::the_call().xfer)) return 2;
      return reason == send_failure_reason(test::the_call().xfer) ? 0 : 3;
    });
    if (*c.peer) {
      peer_put(line.b, c.peer);
      EXPECT_TRUE(test::peer_sees_hangup(line.b, kWait));
      close(line.b);
    } else {
      close(line.b);
    }
    line.b = -1;
    EXPECT_EQ(0, test::wait_exit(pid)) << c.reason;
    EXPECT_NE(std::string::npos, test::read_file("events.txt").find(std::string("wc startup failed: ") + c.reason));
    std::swap(line, l);
  }
}

// Once the transfer has failed, further bytes fall through at once instead of each waiting for
// the carrier to be confirmed absent. On the fake clock every confirmation shows as half a second
// of clock time, so the count of them is exact whatever the machine's load.
TEST_F(SendTest, BytesAfterALostCarrierFallThroughAtOnce) {
  pid_t pid = start([] {
    if (!send_start(test::the_call().xfer)) return 1;
    while (com_carrier(test::the_call().line())) give_up_slice();
    fake_clock_enable(wall_clock());
    uint32_t t0 = monotonic_tenths();
    for (int i = 0; i < 200; ++i) send_byte(test::the_call().xfer, 'x');
    bool no_waits = monotonic_tenths() - t0 <= 5;  // at most the one test that found it gone
    return !send_finish(test::the_call().xfer) && no_waits ? 0 : 2;
  });
  peer_put(line.b, "C");
  close(line.b);
  line.b = -1;
  EXPECT_EQ(0, test::wait_exit(pid));
}

// The line drops on the EOT: whether the receiver took the transfer is unknown, so it failed.
TEST_F(SendTest, EotLostWithTheLineFailsTheTransfer) {
  pid_t pid = start([] { return send_data(100, 'Y'); });
  peer_put(line.b, "C");
  int number = 0;
  std::string block;
  int c = peer_getc(line.b, kWait);
  ASSERT_TRUE(c == kSoh && test::peer_read_frame(line.b, c, true, number, block));
  peer_put(line.b, std::string(1, kAck));
  EXPECT_EQ(kEot, peer_getc(line.b, kWait));
  close(line.b);
  line.b = -1;
  EXPECT_EQ(4, test::wait_exit(pid));  // the data went out, the end did not
  EXPECT_NE(std::string::npos, test::read_file("events.txt").find("wc end error"));
}

TEST_F(SendTest, MissingFileIsLoggedAndTheLineLeftAlone) {
  pid_t pid = start([] { return send_file(test::the_call().xfer, "missing.dat"); });
  EXPECT_EQ(0, test::wait_exit(pid));
  EXPECT_EQ(-1, peer_getc(line.b, 100));  // nothing was sent: the child's exit closed the line
  EXPECT_NE(std::string::npos, test::read_file("events.txt").find("send_file failed to open missing.dat"));
}

// A read error is not the end of the file: the receiver must not be told the file is whole.
TEST_F(SendTest, FileThatFailsToReadIsCancelledNotEndedAsWhole) {
  ASSERT_EQ(0, mkdir("unreadable", 0700));  // opens for reading, every read fails
  pid_t pid = start([] { return send_file(test::the_call().xfer, "unreadable"); });
  peer_put(line.b, "C");
  EXPECT_EQ(kCan, peer_getc(line.b, kWait));
  close(line.b);
  line.b = -1;
  EXPECT_EQ(0, test::wait_exit(pid));
  EXPECT_NE(std::string::npos, test::read_file("events.txt").find("wc end error"));
}

TEST(Crc, TableStepAndFastFormAgree) {
  for (int i = 0; i < 256; ++i) {
    uint16_t bitwise = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit)
      bitwise = static_cast<uint16_t>(bitwise & 0x8000 ? (bitwise << 1) ^ 0x1021 : bitwise << 1);
    ASSERT_EQ(bitwise, crc_table[i]) << i;
  }
  const char digits[] = "123456789";
  EXPECT_EQ(0x31C3, crc16(reinterpret_cast<const uint8_t*>(digits), 9));
  // Every length from nothing to past two 64-byte steps and one 128-byte step, and the block
  // sizes around them (the folded forms take 64 or 128 bytes and more, then 16 at a time, then
  // single bytes), in every form this processor has as well as the one crc16 takes.
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (size_t n : {383u, 384u, 385u, 1000u, 1023u, 1024u, 1025u, 1039u, 1151u, 1152u, 65536u + 7u})
    lengths.push_back(n);
  for (size_t n : lengths) {
    std::string d = test::pattern(n, static_cast<uint32_t>(n) + 3);
    const auto* data = reinterpret_cast<const uint8_t*>(d.data());
    uint16_t crc = 0;
    for (char ch : d) crc = crc_step(crc, static_cast<uint8_t>(ch));
    crc = crc_step(crc_step(crc, 0), 0);
    uint16_t fast = crc16(data, n);
    EXPECT_EQ(crc, fast) << n;
    for (CrcForm form : {CrcForm::tables, CrcForm::fold16, CrcForm::fold16_vex, CrcForm::fold32}) {
      uint16_t in_form = 0;
      if (crc16_in_form(form, data, n, in_form)) {
        EXPECT_EQ(crc, in_form) << n << " form " << static_cast<int>(form);
      }
    }
    // Over the data followed by its CRC the step gives 0, which is how the receiver checks.
    uint16_t check = 0;
    for (char ch : d) check = crc_step(check, static_cast<uint8_t>(ch));
    check = crc_step(crc_step(check, static_cast<uint8_t>(fast >> 8)), static_cast<uint8_t>(fast));
    EXPECT_EQ(0, check) << n;
  }
}

}  // namespace
}  // namespace kvn
