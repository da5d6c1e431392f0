// Our sender against our receiver: every block size and check, sizes around the block edges and
// the edges of the sender's file pieces (its whole blocks are framed where they were read), and a
// file long enough for the block numbers to wrap.
#include <gtest/gtest.h>

#include <tuple>

#include "support/test_support.h"
#include "wire.h"
#include "support/the_call.h"

namespace kvn {
namespace {

using test::RelayPlan;
using test::run_transfer;

int send_named(const char* name, int block) {
  test::the_call().xfer.mode = block == 1024 ? 'Y' : 'X';
  return send_file(test::the_call().xfer, name) ? 0 : 1;
}

// The parameters are block size, CRC or checksum, and file size.
class LoopbackTest : public ::testing::TestWithParam<std::tuple<int, bool, size_t>> {
 protected:
  void SetUp() override { test::reset_transfer_state(); }
  void TearDown() override { serial_reset(); }
  test::ScratchDir dir;
};

TEST_P(LoopbackTest, FileArrivesWholeFollowedOnlyByPadding) {
  auto [block, crc, size] = GetParam();
  std::string data = test::pattern(size, static_cast<uint32_t>(size));
  test::write_file("out.dat", data);
  RelayPlan checksum_only;
  checksum_only.hide_crc_invites = true;
  auto run = run_transfer([&] { return send_named("out.dat", block); },
                          [] { return rcv_block_file(test::the_call().xfer, "in.dat"); }, crc ? nullptr : &checksum_only);
  EXPECT_EQ(1, run.receiver_result);
  EXPECT_EQ(0, run.sender_status);
  EXPECT_EQ(crc ? 1 : 0, test::the_call().xfer.crc_mode);
  std::string got = test::read_file("in.dat");
  EXPECT_TRUE(test::same_up_to_padding(data, got));
  // 1024-byte blocks carry everything but a remainder below 128 bytes.
  size_t whole = size / 1024 * 1024, rest = size - whole;
  size_t expect = block == 1024 && crc ? whole + (rest == 0 ? 0 : rest < 128 ? 128 : 1024)
                                       : (size + 127) / 128 * 128;
  EXPECT_EQ(expect, got.size());
}

std::string mode_name(const ::testing::TestParamInfo<std::tuple<int, bool, size_t>>& info) {
  return std::to_string(std::get<0>(info.param)) + (std::get<1>(info.param) ? "crc" : "sum") + "_" +
         std::to_string(std::get<2>(info.param));
}

// Block numbers are one byte and wrap after 256 blocks. This size needs 3072 blocks of 1K, twelve
// times round, and the extra 77 bytes leave a short end to pad.
constexpr size_t kSeveralMegabytes = 3 * 1024 * 1024 + 77;

INSTANTIATE_TEST_SUITE_P(Sizes, LoopbackTest,
                         ::testing::Combine(::testing::Values(128, 1024), ::testing::Bool(),
                                            ::testing::Values(size_t{0}, size_t{1}, size_t{127},
                                                              size_t{128}, size_t{1023}, size_t{1024},
                                                              size_t{1025}, size_t{1100}, size_t{1200},
                                                              size_t{65535}, size_t{65536}, size_t{65537},
                                                              kSeveralMegabytes)),
                         mode_name);

}  // namespace
}  // namespace kvn
