// Sender and receiver through a relay that damages the line: the file arrives intact or both ends
// fail, and a cut line ends the transfer on both sides with the receiver hanging up.
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "wire.h"

namespace kvn {
namespace {

using test::Fault;
using test::RelayPlan;

class NoisyLineTest : public ::testing::TestWithParam<Fault> {
 protected:
  void SetUp() override { test::reset_transfer_state(); }
  void TearDown() override { serial_reset(); }
  test::ScratchDir dir;
};

int send_named(const char* name) {
  line_transfer().mode = 'Y';
  return send_file(name) ? 0 : 1;
}

// About two faults in eight blocks; the seed makes the run repeatable.
TEST_P(NoisyLineTest, DamagedBytesAreRetriedAndTheFileArrivesIntact) {
  std::string data = test::pattern(8 * 1024 - 100, 5, true);
  test::write_file("out.dat", data);
  RelayPlan plan;
  plan.fault = GetParam();
  plan.rate = 1.0 / 4000;
  plan.seed = 12345;
  auto run = test::run_transfer([] { return send_named("out.dat"); },
                                [] { return rcv_block_file("in.dat"); }, &plan);
  EXPECT_GE(run.relay_faults, 1);
  EXPECT_EQ(1, run.receiver_result);
  EXPECT_EQ(0, run.sender_status);
  EXPECT_TRUE(test::same_up_to_padding(data, test::read_file("in.dat")));
}

std::string fault_name(const ::testing::TestParamInfo<Fault>& info) {
  switch (info.param) {
    case Fault::corrupt: return "corrupt";
    case Fault::drop: return "drop";
    case Fault::duplicate: return "duplicate";
    default: return "none";
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, NoisyLineTest,
                         ::testing::Values(Fault::corrupt, Fault::drop, Fault::duplicate), fault_name);

TEST(CutLineTest, BothEndsFailAndTheAppendedFileKeepsItsLength) {
  test::reset_transfer_state();
  test::ScratchDir dir;
  std::string data = test::pattern(6000, 6);
  test::write_file("out.dat", data);
  test::write_file("batch.dat", "earlier batch");
  RelayPlan plan;
  plan.cut_after = 2500;
  auto run = test::run_transfer(
      [] {
        set_console_stream(fopen("sender.txt", "w"));
        return send_named("out.dat");
      },
      [] { return rcv_block_append("batch.dat"); }, &plan);
  EXPECT_EQ(0, run.receiver_result);
  EXPECT_EQ(1, run.sender_status);
  EXPECT_EQ("earlier batch", test::read_file("batch.dat"));
  EXPECT_NE(std::string::npos, test::read_file("sender.txt").find("wc end error"));
}

}  // namespace
}  // namespace kvn
