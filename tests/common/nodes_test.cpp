#include <gtest/gtest.h>

#include "common/host.h"
#include "common/host_fixture.h"
#include "common/nodes.h"
#include "platform/platform.h"

namespace kvn {
namespace {

TEST(NameHash, Values) {
  EXPECT_EQ(name_hash(""), 0);
  EXPECT_EQ(name_hash("A"), 65);
  EXPECT_EQ(name_hash("a"), 65);
  // Each character is shifted one bit further than the one before and XORed in: 65 ^ (66 << 1) =
  // 65 ^ 132 = 197.
  EXPECT_EQ(name_hash("AB"), 197);
  EXPECT_EQ(name_hash("ab"), 197);
  // Eight characters bring the shift back to 0: "AAAAAAAAA" folds the ninth onto the first.
  EXPECT_EQ(name_hash("AAAAAAAAA"), name_hash("AAAAAAAA") ^ 65);
  // A text whose characters cancel out hashes to 1, never 0.
  EXPECT_EQ(name_hash(std::string("\x02\x01", 2)), 1);
  // Bytes above 127 are signed: 0xC1 widens to 0xFFC1.
  EXPECT_EQ(name_hash("\xC1"), 0xFFC1);
}

TEST(NormalizeId, KeepsAsciiLettersAndDigits) {
  EXPECT_EQ(normalize_id("1-555-0110"), "15550110");
  // The literal is split because "\xE99" would be read as one hex escape. Case is kept here; only
  // the hash ignores it.
  EXPECT_EQ(normalize_id(" a.B_c\xE9" "9"), "aBc9");
  EXPECT_EQ(normalize_id(""), "");
}

class NodesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::HostSpec s;
    s.nodes = 3;
    test::make_host(s);
    default_host().files.net = open_with_retries(kNodeFile, OpenMode::update);
  }
  void TearDown() override { close_file(default_host().files.net); }
  test::ScratchDir dir;
  CurrentNode cur;
};

TEST_F(NodesTest, FindNodeIgnoresPunctuationAndCase) {
  EXPECT_EQ(find_node(default_host(), cur, "1-555-0111"), 1);
  EXPECT_EQ(cur.index, 1);
  EXPECT_EQ(cur.rec.name(), "Node1");
  EXPECT_EQ(find_node(default_host(), cur, "15550112"), 2);
  EXPECT_EQ(find_node(default_host(), cur, "(1) 555 0110"), 0);
  EXPECT_EQ(find_node(default_host(), cur, "1-555-0199"), -1);
  EXPECT_EQ(cur.index, -1);
  EXPECT_EQ(find_node(default_host(), cur, ""), -1);
}

TEST_F(NodesTest, NodesNotInUseAreNeverFound) {
  default_host().nettab[1].set_flags(0);
  EXPECT_EQ(find_node(default_host(), cur, "1-555-0111"), -1);
}

TEST_F(NodesTest, SaveNodeWritesTheRecordAndRefreshesTheSummary) {
  load_node(default_host(), cur, 2);
  cur.rec.set_id("X-9");
  cur.rec.set_flags(kNodeInUse | kNodeMailWaiting);
  cur.rec.set_last_call_day(9132);
  cur.rec.set_carried(0x01020304);
  cur.rec.set_options(0x31);
  cur.rec.set_room_gen(5, 7);
  cur.rec.set_room_number(5, 3);
  cur.rec.set_room_lastmess(5, 99);
  cur.rec.data()[130 + 9 * 5 + 8] = 0xEE;  // the spare byte travels too
  save_node(default_host(), cur, 2);
  const NetNode& n = default_host().nettab[2];
  EXPECT_EQ(n.id_hash(), name_hash("X9"));
  EXPECT_EQ(n.flags(), kNodeInUse | kNodeMailWaiting);
  EXPECT_EQ(n.last_call_day(), 9132);
  EXPECT_EQ(n.carried(), 0x01020304u);
  EXPECT_EQ(n.options(), 0x31);
  EXPECT_EQ(n.name(), "Node2");
  EXPECT_EQ(n.room_gen(5), 7);
  EXPECT_EQ(n.room_number(5), 3);
  EXPECT_EQ(n.room_lastmess(5), 99u);
  EXPECT_EQ(n.data()[31 + 9 * 5 + 8], 0xEE);
  std::string file = test::read_file(kNodeFile);
  EXPECT_EQ(file.substr(2 * 419, 419), test::image(cur.rec));
  EXPECT_EQ(find_node(default_host(), cur, "x9"), 2);
}

// Two calls in one process, each with its node current: one's record changes and is stored
// without touching the other's, which is stored later as it was loaded, under its own index.
TEST_F(NodesTest, TwoCurrentNodesKeepTheirOwnRecords) {
  CurrentNode other;
  load_node(default_host(), cur, 1);
  load_node(default_host(), other, 2);
  cur.rec.set_last_call_day(4242);
  save_node(default_host(), cur, 1);
  EXPECT_EQ(other.index, 2);
  EXPECT_EQ(other.rec.name(), "Node2");
  EXPECT_NE(other.rec.last_call_day(), 4242);
  std::string before = test::image(other.rec);
  save_node(default_host(), other, 2);
  std::string file = test::read_file(kNodeFile);
  EXPECT_EQ(file.substr(1 * 419, 419), test::image(cur.rec));
  EXPECT_EQ(file.substr(2 * 419, 419), before);
  EXPECT_EQ(default_host().nettab[1].last_call_day(), 4242);
  EXPECT_EQ(find_node(default_host(), other, "1-555-0199"), -1);  // none current there: cur keeps its own
  EXPECT_EQ(cur.index, 1);
}

TEST_F(NodesTest, IndexesOutsideTheTable) {
  std::string before = test::read_file(kNodeFile);
  save_node(default_host(), cur, -1);
  EXPECT_EQ(test::read_file(kNodeFile), before);
  load_node(default_host(), cur, -1);
  EXPECT_EQ(cur.index, -1);
  EXPECT_EXIT(test::as_program([this] { save_node(default_host(), cur, 3); }), ::testing::ExitedWithCode(0), "crash 203");
  EXPECT_EXIT(test::as_program([this] { load_node(default_host(), cur, 5); }), ::testing::ExitedWithCode(0), "crash 200");  // beyond the file
}

}  // namespace
}  // namespace kvn
