// kvnhost check --config: netconfg.inp and the line of the port, as the unit runs it before each
// start of the networker.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/test_support.h"

namespace kvn {
namespace {

using test::bin;
using test::read_file;
using test::write_file;

class KvnhostCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    host = dir.file("host");
    std::string out;
    ASSERT_EQ(test::init_alpha_host(host, dir.path(), out), 0) << out;
    good = read_file(host + "/net/netconfg.inp");
  }
  int check(const std::string& line, std::string& out) {
    return test::run_capture({"env", "KVN_COM1=" + line, bin("kvnhost"), "-C", host, "check", "--config"},
                             dir.path(), out);
  }
  test::ScratchDir dir;
  std::string host, good;
};

TEST_F(KvnhostCheck, AGoodConfigurationPassesAndABadOneFailsWithFileLineAndReason) {
  std::string out;
  ASSERT_EQ(check("tcp:listen=127.0.0.1:0", out), 0) << out;
  EXPECT_NE(out.find("OK: line of port 0: KVN_COM1=tcp:listen=127.0.0.1:0\n"), std::string::npos) << out;

  int lines = 0;
  for (char c : good) lines += c == '\n';
  write_file(host + "/net/netconfg.inp", good + "#bogus-keyword 3\n#modem-max-baud fast\n");
  EXPECT_NE(check("tcp:listen=127.0.0.1:0,bogus", out), 0);
  for (const std::string& said : std::vector<std::string>{
           "Invalid cmd \"#bogus-keyword\" in net/netconfg.inp line " + std::to_string(lines + 1) + "!",
           "Invalid #modem-max-baud \"fast\" in net/netconfg.inp line " + std::to_string(lines + 2) + "!",
           "KVN_COM1=tcp:listen=127.0.0.1:0,bogus: ",
       }) {
    EXPECT_NE(out.find(said), std::string::npos) << said << "\n" << out;
  }
  // The check changes nothing: the networker's table file is where it was.
  EXPECT_TRUE(file_exists(host + "/krvntabl.sys"));
}

// Random bytes, an empty file and an unterminated quote are all refused.
TEST_F(KvnhostCheck, FilesThatAreNoSettingsAreRefused) {
  std::string noise;
  for (int i = 0; i < 2000; ++i) noise += static_cast<char>((i * 7919 + 13) % 256);
  struct Case {
    std::string text, said;
  } cases[] = {
      {"", "no settings at all"},
      {noise, "net/netconfg.inp"},
      {good + "#modem-init \"ATZ\n", "no closing quote"},
  };
  for (const auto& c : cases) {
    write_file(host + "/net/netconfg.inp", c.text);
    std::string out;
    EXPECT_NE(check("tcp:listen=127.0.0.1:0", out), 0) << c.said;
    EXPECT_NE(out.find(c.said), std::string::npos) << c.said << "\n" << out;
  }
}

}  // namespace
}  // namespace kvn
