// The duplicate (vortex) table: the decision, the marks, and krvnvtx.sys.
#include <gtest/gtest.h>

#include "common/host.h"
#include "rooms_fixture.h"

namespace kvn::test {
namespace {

// Checks how an incoming message is judged a duplicate against a mark kept per origin node and
// room generation, which holds the date, time and number of the message last noted. Both helpers
// first copy their message into the host's shared msgbuf, where is_vortex and vtx_note find it.
// Asking leaves the marks as they are, while noting moves them and writes them to the vortex file,
// so a test notes first and decides afterwards. The later tests go through that file, reloading
// the table with vtx_load.
struct VortexTest : RoomsTest {
  uint16_t today_ = 0;
  void SetUp() override {
    // The fake clock must run before today_ is read, so that dates built from it agree with the
    // day the code under test sees. The inherited TearDown turns it off.
    fake_clock_enable(WallTime{2026, 6, 15, 12, 0, 0, 0});
    RoomsTest::SetUp();
    // An id with letters and punctuation, so that home.bbs-1 can differ in both and still count as
    // this node: each comes down to homebbs1.
    default_host().cfg.set_node_id("Home-BBS.1");
    today_ = today();
  }
  bool decide(const Msg& m, uint16_t gen) {
    fill(m);
    return is_vortex(default_host(), gen);
  }
  void note(const Msg& m, uint16_t gen) {
    fill(m);
    vtx_note(default_host(), gen);
  }
  std::vector<uint8_t> file() { return read_bytes(kVortexFile); }
};

std::string image(const VortexEntry& e) { return std::string(e.b.begin(), e.b.end()); }

Msg msg(const std::string& orig, uint16_t date, uint16_t time, uint32_t src) {
  Msg m;
  m.orig = orig;
  m.date = date;
  m.time = time;
  m.src = src;
  return m;
}

TEST_F(VortexTest, DecisionsAgainstTheMarkOfANodeAndRoom) {
  // The one mark behind the whole table is date d, time 1000, number 10. A later date or time
  // passes whatever the number, as number 2 does at 1001. Otherwise only a number above 10 passes,
  // and it is logged when the date or time is earlier.
  const uint16_t d = static_cast<uint16_t>(today_ - 10), t = 1000;
  note(msg("1-555-0200", d, t, 10), 5);
  struct Case {
    const char* what;
    Msg m;
    uint16_t gen;
    bool vortex;
    const char* log;  // the event 40 text it logs, or ""
  } cases[] = {
      {"ours, other case and punctuation", msg("home.bbs-1", d, t, 99), 5, true,
       "vtx got one of ours back!"},
      {"a node never seen", msg("1-555-0300", d, t, 1), 5, false, ""},
      {"the marked message again", msg("1-555-0200", d, t, 10), 5, true, ""},
      {"its id in another form", msg("15550200", d, t, 10), 5, true, ""},
      {"same time, higher number", msg("1-555-0200", d, t, 11), 5, false, ""},
      {"same time, lower number", msg("1-555-0200", d, t, 9), 5, true, ""},
      {"later time, lower number", msg("1-555-0200", d, t + 1, 2), 5, false, ""},
      {"earlier date, higher number", msg("1-555-0200", d - 1, t, 12), 5, false,
       "date/time < but id > from 15550200"},
      {"earlier date, lower number", msg("1-555-0200", d - 1, t, 3), 5, true, ""},
      {"anonymous, higher number", msg("1-555-0200", 0, 0, 11), 5, false,
       "date/time < but id > from 15550200"},
      {"anonymous, lower number", msg("1-555-0200", 0, 0, 10), 5, true, ""},
      {"another room generation", msg("1-555-0200", d, t, 10), 6, false, ""},
  };
  // The cases share the mark, so deciding must not move it: had number 2 at t + 1 become the mark,
  // number 3 a day earlier would no longer be refused.
  for (const auto& c : cases) {
    size_t before = netlog().size();
    EXPECT_EQ(decide(c.m, c.gen), c.vortex) << c.what;
    std::vector<std::string> log = netlog();
    std::vector<std::string> added(log.begin() + static_cast<long>(before), log.end());
    if (c.log[0]) {
      EXPECT_EQ(added, (std::vector<std::string>{std::string("40:") + c.log})) << c.what;
    } else {
      // The streamed text is evaluated only on failure, when added has a front element.
      EXPECT_TRUE(added.empty()) << c.what << ": " << added.front();
    }
  }
}

TEST_F(VortexTest, ADateAfterTodayIsLoggedAndDecidesNothing) {
  uint16_t ahead = static_cast<uint16_t>(today_ + 5);
  // With the mark five days ahead, the usual comparison still rules: number 9 is refused at today
  // + 1, before the mark, and accepted at today + 6, after it.
  note(msg("1-555-0200", ahead, 100, 10), 5);
  EXPECT_TRUE(decide(msg("1-555-0200", static_cast<uint16_t>(today_ + 1), 100, 9), 5));
  EXPECT_FALSE(decide(msg("1-555-0200", static_cast<uint16_t>(today_ + 6), 100, 9), 5));
  std::string when = format_date(static_cast<uint16_t>(today_ + 1));
  EXPECT_TRUE(has_line(netlog(), "40:vtx today < msg date=" + when + ", id=15550200"));
}

TEST_F(VortexTest, TheFirstMessageMakesTheMarkAndTheSameAgainIsRefused) {
  Msg first = msg("1-555-0200", 9000, 10, 4);
  EXPECT_FALSE(decide(first, 5));
  note(first, 5);
  EXPECT_TRUE(decide(first, 5));
  ASSERT_EQ(default_host().vortex.entries.size(), 1u);
  EXPECT_EQ(default_host().vortex.entries[0].orig_id(), "15550200");
  EXPECT_EQ(default_host().vortex.entries[0].gen(), 5);
  // The mark follows the last message stored, even one that is not later than it.
  note(msg("1-555-0200", 8000, 10, 20), 5);
  EXPECT_EQ(default_host().vortex.entries.size(), 1u);
  EXPECT_EQ(default_host().vortex.entries[0].date(), 8000);
  EXPECT_EQ(default_host().vortex.entries[0].my_vtx(), 20u);
  // Two generations of the same node are two marks.
  note(msg("1-555-0200", 9000, 10, 4), 6);
  EXPECT_EQ(default_host().vortex.entries.size(), 2u);
  note(msg("", 9000, 10, 4), 6);
  EXPECT_EQ(default_host().vortex.entries.size(), 2u);
  EXPECT_TRUE(has_line(netlog(), "40:vtx orig_id NULL"));
}

TEST_F(VortexTest, EveryNoteReachesTheFileAndAMissingFileIsMade) {
  ASSERT_TRUE(remove_file(kVortexFile));
  vtx_load(default_host());
  note(msg("1-555-0200", 9000, 10, 4), 5);
  note(msg("1-555-0300", 9001, 11, 7), 5);
  std::vector<uint8_t> f = file();
  // Two records of 30 bytes each; the second starts at offset 30 and holds its id as bare digits.
  ASSERT_EQ(f.size(), 60u);
  VortexEntry e;
  std::copy_n(f.begin() + 30, 30, e.b.begin());
  EXPECT_EQ(e.orig_id(), "15550300");
  EXPECT_EQ(e.gen(), 5);
  EXPECT_EQ(e.date(), 9001);
  EXPECT_EQ(e.time(), 11);
  EXPECT_EQ(e.my_vtx(), 7u);
  // This call leaves the table in memory empty and the file unchanged, so the decision at the end
  // rests on what vtx_load reads back.
  vtx_save(default_host(), -1);
  EXPECT_TRUE(default_host().vortex.entries.empty());
  EXPECT_EQ(file(), f);
  vtx_load(default_host());
  EXPECT_TRUE(decide(msg("1-555-0300", 9001, 11, 7), 5));
}

TEST_F(VortexTest, LoadKeepsWholeRecordsFindsTheirIdsAndReusesFreeOnes) {
  VortexEntry marked, free_one;
  marked.set_orig_id("1-555-0200");  // as another program may have written it
  marked.set_gen(5);
  marked.set_date(9000);
  marked.set_my_vtx(10);
  // 30 + 30 + 10 bytes: the ten left over make no whole record, so two entries are loaded.
  std::string bytes = image(free_one) + image(marked) + std::string(10, 'x');
  write_file(kVortexFile, bytes);
  vtx_load(default_host());
  ASSERT_EQ(default_host().vortex.entries.size(), 2u);
  EXPECT_TRUE(decide(msg("15550200", 9000, 0, 10), 5));
  note(msg("1-555-0300", 9000, 0, 1), 5);
  EXPECT_EQ(default_host().vortex.entries.size(), 2u) << "the free entry is taken first";
  EXPECT_EQ(default_host().vortex.entries[0].orig_id(), "15550300");
  note(msg("1-555-0400", 9000, 0, 1), 5);
  EXPECT_EQ(default_host().vortex.entries.size(), 3u);
  std::vector<uint8_t> f = file();
  // The third record covers bytes 60 to 89, and so overwrites the ten stray bytes.
  ASSERT_GE(f.size(), 90u);
  EXPECT_EQ(get_str(&f[0], 20), "15550300");
  EXPECT_EQ(get_str(&f[60], 20), "15550400");
}

TEST_F(VortexTest, AnEmptyTableLeavesTheFileAlone) {
  write_file(kVortexFile, "");
  vtx_load(default_host());
  vtx_save(default_host(), -1);
  EXPECT_TRUE(file_exists(kVortexFile));
}

}  // namespace
}  // namespace kvn::test
