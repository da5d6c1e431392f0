// The sysop guide as it runs: the commands of docs/sysop-guide.md from setting up a node to the
// plain call between two nodes, taken from the file itself and run in order in one shell, with the
// guide's host names replaced by loopback addresses and its directories by a scratch one. A
// change to a program that the guide does not follow fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace kvn {
namespace {

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// The indented command blocks of the guide from the heading `from` to the first command that
// contains `last`, continuation lines joined.
std::vector<std::string> guide_commands(const std::string& from, const std::string& last) {
  std::ifstream in(std::string(KVN_SOURCE_DIR) + "/docs/sysop-guide.md");
  std::vector<std::string> commands;
  std::string line, pending;
  bool on = false;
  while (std::getline(in, line)) {
    if (line.rfind(from, 0) == 0) on = true;
    if (!on || line.rfind("    ", 0) != 0) continue;
    std::string text = line.substr(line.find_first_not_of(' '));
    if (!text.empty() && text.back() == '\\') {
      text.pop_back();
      pending += text;
      continue;
    }
    commands.push_back(pending + text);
    pending.clear();
    if (commands.back().find(last) != std::string::npos) break;
  }
  return commands;
}

TEST(Guide, SettingUpANodeAndAPlainCallRunAsWritten) {
  std::vector<std::string> commands = guide_commands("## 2. Set up a node", "--into downloads");
  ASSERT_GT(commands.size(), 10u);
  ASSERT_NE(commands.back().find("--into downloads"), std::string::npos);
  test::ScratchDir dir;
  std::string alpha_port = std::to_string(test::free_tcp_port());
  std::string bravo_port = std::to_string(test::free_tcp_port());
  std::string script = "set -ex\nexport PATH='" + std::string(KVN_BIN_DIR) + "':$PATH\n";
  bool on_bravo = false;
  for (std::string c : commands) {
    // Installing and handing the directory to the service user need root; the package test
    // covers the package.
    if (c.rfind("apt-get ", 0) == 0 || c.rfind("chown ", 0) == 0) continue;
    if (c.rfind("#", 0) == 0) {
      if (c.find("on bravo") != std::string::npos) on_bravo = true;
      continue;
    }
    if (c.find("kvnhost init /var/lib/kvnnet/bravo") != std::string::npos) on_bravo = true;
    replace_all(c, "/var/lib/kvnnet/", dir.path() + "/");
    replace_all(c, "alpha.example.net:5001", "127.0.0.1:" + alpha_port);
    replace_all(c, "bravo.example.net:5001", "127.0.0.1:" + bravo_port);
    replace_all(c, "listen=[::]:5001", "listen=127.0.0.1:" + (on_bravo ? bravo_port : alpha_port));
    if (c.find("KVNnetworker 10") != std::string::npos) {
      // The first run by hand: a wait that a stop ends in order, with status 0.
      script += c + " </dev/null >'" + dir.file("first.out") + "' 2>&1 &\npid=$!\nsleep 2\nkill -TERM $pid\nwait $pid\n";
    } else if (c.find("KVNnetworker 60") != std::string::npos) {
      // Alpha waits for Bravo's call beside the rest. Its first pass calls Bravo, who is not up
      // yet (the routed mail of section 2 waits for it): Bravo calls once that pass is over.
      std::string log = "'" + dir.file("alpha.out") + "'";
      script += c + " </dev/null >" + log + " 2>&1 &\nalpha=$!\n" +
                "for i in $(seq 100); do grep -q 'Busy\\|No carrier' " + log +
                " && break; sleep 0.2; done\n";
    } else {
      script += c + "\n";
    }
  }
  script += "kill -TERM $alpha\nwait $alpha\n";
  script += "kvnhost -C '" + dir.path() + "/alpha' mailbox Sam >'" + dir.file("mailbox.out") + "'\n";
  test::write_file(dir.file("guide.sh"), script);
  std::string out;
  int rc = test::run_capture({"sh", dir.file("guide.sh")}, dir.path(), out);
  ASSERT_EQ(rc, 0) << script << "\n" << out << "\n" << test::read_file(dir.file("alpha.out"));
  // The letter Bravo sent is in Sam's mailbox on Alpha.
  std::string mailbox = test::read_file(dir.file("mailbox.out"));
  EXPECT_NE(mailbox.find("Hello Sam"), std::string::npos) << mailbox << out;
  std::string alpha_log = test::read_file(dir.file("alpha.out"));
  EXPECT_NE(alpha_log.find("Done"), std::string::npos) << alpha_log;
}

}  // namespace
}  // namespace kvn
