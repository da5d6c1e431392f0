// The repair of a bad block: the receiver drops what is still coming until the line has been quiet
// for about one frame's time at the line's pace (3 s where the pace is unknown), answers NAK once,
// and takes the block sent again. On the fake clock, so the quiet can be measured in tenths.
#include <gtest/gtest.h>

#include "serial/line.h"
#include "support/scripted_line.h"
#include "support/test_support.h"
#include "wire.h"
#include "support/the_call.h"

namespace kvn {
namespace {

using test::count_of;

class RepairTest : public test::FakeClockTransferTest {
 protected:

  // A sender whose first sending of block 1 is `bad`, given in `pieces` `gap` tenths apart; it
  // sends the good frame when NAKed, and EOT when that is acknowledged. Returns when our end's
  // receive is over; `last_bad_byte` is when the bad frame's last piece came.
  LineResult receive_with_one_bad_block(test::ScriptedLine& line, const std::string& bad,
                                        const std::string& good, int pieces, uint32_t gap) {
    int stage = 0;
    line.peer = [&, pieces, gap](test::ScriptedLine& l, uint32_t now) {
      if (stage == 0 && l.sent.find('C') != std::string::npos) {
        stage = 1;
        size_t step = bad.size() / static_cast<size_t>(pieces) + 1;
        for (int k = 0; k < pieces; ++k) {
          size_t from = static_cast<size_t>(k) * step;
          if (from >= bad.size()) break;
          last_bad_byte = now + static_cast<uint32_t>(k) * gap;
          l.send_at(last_bad_byte, bad.substr(from, step));
        }
      } else if (stage == 1 && count_of(l.sent, kNak) > 0) {
        stage = 2;
        l.send_at(now, good);
      } else if (stage == 2 && count_of(l.sent, kAck) > 0) {
        stage = 3;
        l.send_at(now, std::string(1, kEot));
      }
    };
    return readfile(test::the_call().xfer, [this](const uint8_t* data, int length) {
      if (length > 0) delivered.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
      return 1;
    });
  }

  uint32_t last_bad_byte = 0;
  std::string delivered;
};

struct QuietCase {
  const char* name;
  long pace;       // what the line says of its pace (0 unknown)
  size_t block;    // 128 or 1024
  uint32_t quiet;  // tenths from the bad frame's last byte to the NAK, at most
};

class RepairQuietTest : public RepairTest, public ::testing::WithParamInterface<QuietCase> {};

// A whole bad frame at once (its CRC damaged): the NAK follows its last byte after the quiet.
TEST_P(RepairQuietTest, NakFollowsTheBadFrameAfterTheQuietOfTheLinePace) {
  const QuietCase& c = GetParam();
  test::ScriptedLine& line = test::attach_scripted_line();
  line.pace = c.pace;
  std::string data = test::pattern(c.block, 3);
  std::string good = test::frame(1, data, true);
  std::string bad = good;
  bad.back() = static_cast<char>(bad.back() ^ 0x10);
  ASSERT_TRUE(receive_with_one_bad_block(line, bad, good, 1, 0));
  size_t nak_at = line.sent.find(static_cast<char>(kNak));
  ASSERT_NE(std::string::npos, nak_at);
  uint32_t quiet = line.sent_when[nak_at] - last_bad_byte;
  EXPECT_LE(quiet, c.quiet);
  EXPECT_GE(quiet + 1, c.quiet);
  EXPECT_EQ(1u, count_of(line.sent, kNak));
  EXPECT_EQ(data, delivered);
}

INSTANTIATE_TEST_SUITE_P(
    Paces, RepairQuietTest,
    ::testing::Values(QuietCase{"pace_unknown_waits_3_s", 0, 1024, 31},
                      QuietCase{"socket_or_pipe_half_a_second", kLineUnpaced, 1024, 5},
                      QuietCase{"serial_9600_one_frame_time", 9600, 1024, 11},
                      QuietCase{"serial_1200_small_block_frame_time", 1200, 128, 12},
                      QuietCase{"fast_serial_small_block_half_a_second", 115200, 128, 5},
                      QuietCase{"slow_serial_no_longer_than_3_s", 2400, 1024, 31}),
    [](const ::testing::TestParamInfo<QuietCase>& info) { return std::string(info.param.name); });

struct PiecesCase {
  const char* name;
  long pace;
  uint32_t gap;  // tenths between the pieces, shorter than the line's quiet
};

class RepairPiecesTest : public RepairTest, public ::testing::WithParamInterface<PiecesCase> {};

// A frame whose header is damaged is found bad at once, while its data are still coming in pieces
// with gaps shorter than the quiet: all of it is dropped, the one NAK comes after its last piece,
// and the frame sent again is taken.
TEST_P(RepairPiecesTest, RestOfABadFrameInPiecesIsDroppedBeforeTheOneNak) {
  const PiecesCase& c = GetParam();
  test::ScriptedLine& line = test::attach_scripted_line();
  line.pace = c.pace;
  std::string data = test::pattern(1024, 4);
  std::string good = test::frame(1, data, true);
  std::string bad = good;
  bad[2] = static_cast<char>(bad[2] ^ 0x01);  // the complement no longer fits the number
  ASSERT_TRUE(receive_with_one_bad_block(line, bad, good, 6, c.gap));
  size_t nak_at = line.sent.find(static_cast<char>(kNak));
  ASSERT_NE(std::string::npos, nak_at);
  EXPECT_GT(line.sent_when[nak_at], last_bad_byte);
  EXPECT_EQ(1u, count_of(line.sent, kNak));
  // One ACK for the block, one for the EOT: nothing of the bad frame was taken for a block.
  EXPECT_EQ(2u, count_of(line.sent.substr(nak_at), kAck));
  EXPECT_EQ(data, delivered);
}

INSTANTIATE_TEST_SUITE_P(
    Paces, RepairPiecesTest,
    ::testing::Values(PiecesCase{"socket_or_pipe", kLineUnpaced, 3}, PiecesCase{"serial_9600", 9600, 9},
                      PiecesCase{"pace_unknown", 0, 25}),
    [](const ::testing::TestParamInfo<PiecesCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kvn
