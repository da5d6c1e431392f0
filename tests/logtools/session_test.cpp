// The three programs on one host directory made by kvnhost, as a sysop would run them.
#include <gtest/gtest.h>

#include "common/host_fixture.h"

namespace kvn {
namespace {

// A failed status is recorded with the program's output but does not stop the test, so the caller
// still gets the output to examine.
std::string run_ok(const std::vector<std::string>& argv, const std::string& cwd) {
  std::string out;
  int status = test::run_capture(argv, cwd, out);
  EXPECT_EQ(status, 0) << argv[0] << ": " << out;
  return out;
}

TEST(Session, MakeLogCalloutAndList) {
  test::ScratchDir dir;
  const std::string host = dir.path() + "/host";
  run_ok({test::bin("kvnhost"), "init", host, "--id", "1-555-0100", "--name", "Alpha",
          "--maxlogrec", "20", "--calllog", "8"},
         dir.path());
  run_ok({test::bin("kvnhost"), "-C", host, "node", "add", "1-555-0200", "Beta"}, dir.path());
  // With the log gone, the maker has to create it: 20 slots, so the last counter is 19 and the
  // file holds 2 + 69 * 20 = 1382 zero bytes.
  remove_file(host + "/net/netlog.sys");

  std::string made = run_ok({test::bin("LoGMaKeR")}, host);
  EXPECT_NE(made.find("Rec #19\r\n"), std::string::npos) << made;
  EXPECT_EQ(test::read_file(host + "/net/netlog.sys"), std::string(2 + 69 * 20, '\0'));

  const std::string table = test::read_file(host + "/" + kTableFile);
  // The networker inherits this setting as its first port. Port 0 lets the system pick a free one,
  // so test runs do not collide.
  setenv("KVN_COM1", "tcp:listen=127.0.0.1:0", 1);
  run_ok({test::bin("KVNnetworker"), "callout"}, host);
  std::string back = test::read_file(host + "/" + kTableFile);
  ASSERT_EQ(back.size(), table.size());
  // A callout must hand the table back unchanged except for byte 12, so each other byte is
  // compared with the copy taken before the run.
  for (size_t i = 0; i < table.size(); ++i) {
    if (i == 12) continue;  // the runner marker
    ASSERT_EQ(back[i], table[i]) << "table byte " << i;
  }
  EXPECT_EQ(back[12], 3);

  std::string forward = run_ok({test::bin("PeeKLeDGeR")}, host);
  std::string reverse = run_ok({test::bin("PeeKLeDGeR"), "-r"}, host);
  size_t start = forward.find("Net start"), exit = forward.find("Net exit");
  ASSERT_NE(start, std::string::npos) << forward;
  ASSERT_NE(exit, std::string::npos) << forward;
  EXPECT_LT(start, exit);
  // The same two records must change places when the listing is reversed.
  EXPECT_GT(reverse.find("Net start"), reverse.find("Net exit")) << reverse;
  EXPECT_NE(reverse.find("Listing in reverse.\n"), std::string::npos);
}

}  // namespace
}  // namespace kvn
