// Streamed transfers, our sender against our receiver: exact lengths, blocks back to back, and a
// damaged or cut stream that fails on both ends.
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "wire.h"
#include "support/the_call.h"

namespace kvn {
namespace {

using test::RelayPlan;
using test::run_transfer;

void streaming() {
  test::the_call().xfer.mode = 'Y';
  test::the_call().xfer.stream = true;
}

int stream_file(const char* name) {
  streaming();
  return send_file(test::the_call().xfer, name) ? 0 : 1;
}

int receive_streamed(const char* name) {
  streaming();
  return rcv_block_file(test::the_call().xfer, name) ? 1 : 0;
}

class StreamTest : public ::testing::TestWithParam<size_t> {
 protected:
  void SetUp() override { test::reset_transfer_state(); }
  void TearDown() override { serial_reset(); }
  test::ScratchDir dir;
};

TEST_P(StreamTest, FileArrivesAtItsExactLength) {
  size_t size = GetParam();
  std::string data = test::pattern(size, static_cast<uint32_t>(size) + 7);
  test::write_file("out.dat", data);
  auto run = run_transfer([] { return stream_file("out.dat"); }, [] { return receive_streamed("in.dat"); });
  EXPECT_EQ(1, run.receiver_result);
  EXPECT_EQ(0, run.sender_status);
  EXPECT_EQ(data, test::read_file("in.dat"));
}

// Around the block edges, a file that is all padding bytes, and one long enough for the block
// numbers to wrap.
INSTANTIATE_TEST_SUITE_P(Sizes, StreamTest,
                         ::testing::Values(size_t{0}, size_t{1}, size_t{127}, size_t{128}, size_t{129},
                                           size_t{1023}, size_t{1024}, size_t{1025}, size_t{2048},
                                           size_t{300 * 1024 + 5}));

TEST(StreamWire, TrailingSubBytesOfTheDataSurvive) {
  test::reset_transfer_state();
  test::ScratchDir dir;
  std::string data = "twelve bytes" + std::string(20, static_cast<char>(kSub));
  test::write_file("out.dat", data);
  auto run = run_transfer([] { return stream_file("out.dat"); }, [] { return receive_streamed("in.dat"); });
  EXPECT_EQ(1, run.receiver_result);
  EXPECT_EQ(data, test::read_file("in.dat"));
  serial_reset();
}

// A scripted receiver that answers nothing until the EOT: every block and the length block come
// without one ACK, no invitation is waited for, and the one ACK ends the transfer successfully.
TEST(StreamWire, BlocksGoBackToBackAndOneAckEndsTheTransfer) {
  test::reset_transfer_state();
  test::ScratchDir dir;
  std::string data = test::pattern(5000, 3);
  test::write_file("out.dat", data);
  test::LinePair s;
  pid_t sender = test::run_end(s.a, {s.b}, [] { return stream_file("out.dat"); });
  close(s.a);
  std::string got;
  std::vector<int> sizes;
  int expected = 1;
  int c;
  while ((c = test::peer_getc(s.b, 5000)) == kSoh || c == kStx) {
    int number;
    std::string block;
    ASSERT_TRUE(test::peer_read_frame(s.b, c, true, number, block));
    EXPECT_EQ(expected & 0xFF, number);
    ++expected;
    sizes.push_back(static_cast<int>(block.size()));
    got += block;
  }
  ASSERT_EQ(kEot, c);
  // Four full blocks, the rest (904 bytes) padded to a full block, then the length block.
  EXPECT_EQ((std::vector<int>{1024, 1024, 1024, 1024, 1024, 128}), sizes);
  EXPECT_EQ(data, got.substr(0, data.size()));
  std::string length_block = got.substr(5 * 1024);
  EXPECT_EQ("KVNL", length_block.substr(0, 4));
  EXPECT_EQ(5000, static_cast<uint8_t>(length_block[4]) | static_cast<uint8_t>(length_block[5]) << 8);
  test::peer_put(s.b, std::string(1, static_cast<char>(kAck)));
  EXPECT_EQ(0, test::wait_exit(sender));
  close(s.b);
}

struct Damage {
  const char* name;
  RelayPlan plan;
};

RelayPlan faulty(test::Fault fault, uint32_t seed) {
  RelayPlan p;
  p.fault = fault;
  p.rate = 1e-4;
  p.seed = seed;
  return p;
}
RelayPlan cutting() {
  RelayPlan p;
  p.cut_after = 100 * 1024;
  return p;
}

class StreamDamageTest : public ::testing::TestWithParam<Damage> {
 protected:
  void SetUp() override { test::reset_transfer_state(); }
  void TearDown() override { serial_reset(); }
  test::ScratchDir dir;
};

// The first fault ends the transfer on both ends: no repair, no partial file taken for whole.
TEST_P(StreamDamageTest, FailsOnBothEnds) {
  std::string data = test::pattern(400 * 1024, 9);
  test::write_file("out.dat", data);
  RelayPlan plan = GetParam().plan;
  auto run = run_transfer([] { return stream_file("out.dat"); }, [] { return receive_streamed("in.dat"); },
                          &plan);
  EXPECT_EQ(0, run.receiver_result);
  EXPECT_EQ(1, run.sender_status);
  if (plan.cut_after < 0) {
    EXPECT_GT(run.relay_faults, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, StreamDamageTest,
                         ::testing::Values(Damage{"corrupt", faulty(test::Fault::corrupt, 11)},
                                           Damage{"drop", faulty(test::Fault::drop, 5)},
                                           Damage{"cut", cutting()}),
                         [](const ::testing::TestParamInfo<Damage>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kvn
