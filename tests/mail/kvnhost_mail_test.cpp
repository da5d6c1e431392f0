// kvnhost writing mail for other nodes and keeping the route table, as a sysop runs it.
#include <gtest/gtest.h>

#include "common/bytes.h"
#include "mail/route.h"
#include "platform/platform.h"
#include "support/test_support.h"
#include "tools/hostkit/hostkit.h"

namespace kvn {
namespace {

using test::read_file;

// What one kvnhost run gave back: its exit status and the text it printed.
struct Outcome {
  int status;
  std::string output;
};

class KvnhostMail : public ::testing::Test {
 protected:
  // The host is built in-process, while the commands under test run as a separate program on the
  // same directory. Nodes are numbered in the order added, and the tests count on Bravo being 0
  // and Charlie 1.
  void SetUp() override {
    host_ = dir_.file("host");
    HostOptions o;
    o.name = "Alpha";
    hostkit_init(host_, o);
    hostkit_add_user(host_, "Ann");
    hostkit_add_node(host_, "1-555-0200", "Bravo");    // 0
    hostkit_add_node(host_, "1-555-0300", "Charlie");  // 1
  }
  Outcome run(std::vector<std::string> args) {
    args.insert(args.begin(), {test::bin("kvnhost"), "-C", host_});
    Outcome r;
    r.status = test::run_capture(args, dir_.path(), r.output);
    return r;
  }
  // The locators of a list file as "number@sector".
  std::vector<std::string> list(const std::string& name) {
    std::string b = read_file(host_ + "/net/" + name);
    std::vector<std::string> out;
    // A locator takes six bytes, a 32-bit message number and a 16-bit sector, so 12 bytes give two
    // entries. Leftover bytes too few for a locator are ignored.
    for (size_t at = 0; at + 6 <= b.size(); at += 6) {
      const auto* p = reinterpret_cast<const uint8_t*>(b.data() + at);
      out.push_back(std::to_string(get32(p)) + "@" + std::to_string(get16(p + 4)));
    }
    return out;
  }
  uint16_t flags(int node) { return hostkit_read_node(host_, node).flags(); }
  // Looks in the node list's summary, which is kept apart from the node record that flags() reads,
  // so both copies can be checked. An unknown node gives 0, which fails a test for a set bit.
  uint16_t summary_flags(int node) {
    for (const auto& n : hostkit_nodes(host_)) {
      if (n.index == node) return n.summary.flags();
    }
    return 0;
  }

  test::ScratchDir dir_;
  std::string host_;
};

TEST_F(KvnhostMail, DirectRoutedAndByRouteTable) {
  Outcome direct = run({"mail", "--from", "Ann", "--to", "Bob@1-555-0200", "Hi Bob"});
  ASSERT_EQ(direct.status, 0) << direct.output;
  EXPECT_EQ(list("0.ml"), (std::vector<std::string>{"1@0"}));
  EXPECT_TRUE(flags(0) & kNodeMailWaiting);
  EXPECT_TRUE(summary_flags(0) & kNodeMailWaiting);  // the table file's summary too

  ASSERT_EQ(run({"mail", "--from", "Ann", "--to", "Cy@1-555-0300", "--via", "1-555-0200", "x"})
                .status,
            0);
  // The letter for Charlie waits under Bravo, the node that will be called, so the route flag is
  // set on node 0 and not on node 1. It is message 2, and it too starts in sector 0.
  EXPECT_EQ(list("000001.rml"), (std::vector<std::string>{"2@0"}));
  EXPECT_TRUE(flags(0) & kNodeRouteMail);
  EXPECT_FALSE(flags(1) & kNodeRouteMail);

  // Ids are compared by letters and digits only: "1555-0200" finds Bravo, and "15550300" below
  // finds Charlie and the route.
  Outcome add = run({"route", "add", "1-555-0300", "1555-0200"});
  ASSERT_EQ(add.status, 0) << add.output;
  ASSERT_EQ(run({"mail", "--from", "Ann", "--to", "Cy@15550300", "by the table"}).status, 0);
  // Without --via the route table sends this letter the same way, so it joins the routed list and
  // no direct list for Charlie appears.
  EXPECT_EQ(list("000001.rml").size(), 2u);
  EXPECT_FALSE(file_exists(host_ + "/net/1.ml"));
  EXPECT_NE(run({"route", "list"}).output.find("Charlie (1-555-0300) via Bravo (1-555-0200)"),
            std::string::npos);
  std::string table = read_file(host_ + "/" + kRouteFile);
  ASSERT_EQ(table.size(), RouteRecord::kSize);
  EXPECT_EQ(table.substr(0, 9), std::string("15550300") + '\0');  // letters and digits only

  Outcome nodes = run({"nodes"});
  EXPECT_NE(nodes.output.find("waiting: mail: 1 letter (0.ml)"), std::string::npos)
      << nodes.output;
  EXPECT_NE(nodes.output.find("waiting: routed mail for 1-555-0300: 2 letters (000001.rml)"),
            std::string::npos)
      << nodes.output;

  // Once the route is gone the same address falls back to direct mail. The two letters already
  // routed are not looked at again here.
  ASSERT_EQ(run({"route", "remove", "1-555-0300"}).status, 0);
  ASSERT_EQ(run({"mail", "--from", "Ann", "--to", "Cy@1-555-0300", "direct now"}).status, 0);
  EXPECT_EQ(list("1.ml").size(), 1u);

  Outcome box = run({"mailbox", "Ann"});  // the sent copies
  EXPECT_NE(box.output.find("from Ann @ Alpha to Bob"), std::string::npos) << box.output;
  Outcome check = run({"check"});
  EXPECT_EQ(check.status, 0) << check.output;
}

TEST_F(KvnhostMail, RefusalsSayWhat) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  // The 20-letter user name is one longer than the 19 characters a name field keeps. "---" is
  // refused because nothing is left of it once punctuation is dropped, and --via is refused for a
  // recipient without a node.
  const Case cases[] = {
      {{"mail", "--from", "Ann", "--to", "Bob@9-999", "x"}, "no node with id \"9-999\""},
      {{"mail", "--from", "Ann", "--to", "Bob@1-555-0200", "--via", "7", "x"}, "no node with id"},
      {{"mail", "--from", "Ann", "--to", "@1-555-0200", "x"}, "USER@NODE_ID"},
      {{"mail", "--from", "Ann", "--to", std::string(20, 'u') + "@1-555-0200", "x"}, "too long"},
      {{"mail", "--from", "Nobody", "--to", "Bob@1-555-0200", "x"}, "no user Nobody"},
      {{"mail", "--from", "Ann", "--to", "Ann", "--via", "1-555-0200", "x"}, "--via"},
      {{"route", "add", "1-555-0900", "1-555-0999"}, "no node with id"},
      {{"route", "add", "---", "1-555-0200"}, "no letters or digits"},
      {{"route", "remove", "1-555-0900"}, "no route"},
  };
  for (const Case& c : cases) {
    Outcome r = run(c.args);
    EXPECT_NE(r.status, 0) << c.says;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
  }
  // A refusal must leave no trace: no list file for Bravo, and flags equal to the in-use bit
  // alone, so no mail-waiting bit was set on the way.
  EXPECT_FALSE(file_exists(host_ + "/net/0.ml"));
  EXPECT_EQ(flags(0), kNodeInUse);
}

}  // namespace
}  // namespace kvn
