// `make demo` runs scripts/demo.sh: it must keep working as the programs grow.
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kvn {
namespace {

TEST(Demo, MakesAHostCallsItsNodeAndListsTheLog) {
  test::ScratchDir dir;
  std::string out;
  int status = test::run_capture(
      {"bash", std::string(KVN_SOURCE_DIR) + "/scripts/demo.sh", std::string(KVN_BIN_DIR) + "/.."},
      dir.path(), out);
  EXPECT_EQ(status, 0) << out;
  size_t listing = out.find("=== The net log");
  ASSERT_NE(listing, std::string::npos) << out;
  for (const char* event : {"Net start", "Calling Beta BBS", "Net exit"}) {
    EXPECT_NE(out.find(event, listing), std::string::npos) << event << "\n" << out;
  }
}

}  // namespace
}  // namespace kvn
