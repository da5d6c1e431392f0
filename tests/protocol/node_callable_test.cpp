// Which nodes a call may go to: the node flags, the run mode's kind, the once-a-day rule and the
// shared rooms with news.
#include <gtest/gtest.h>

#include "common/host.h"
#include "common/host_fixture.h"
#include "common/timekeeping.h"
#include "platform/platform.h"
#include "protocol/call_setup.h"

namespace kvn {
namespace {

// Runs node_callable on entry 0 of a four-node host and compares its answers with tables of
// expected ones. One test varies flags, mode and last call day while the room entries stay blank;
// the other leaves no flag but kNodeInUse, so only a shared room with news can make the node
// callable. Each table row starts from a blank NetNode, so nothing carries over from the row
// before.
class NodeCallableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed time keeps today() from changing between setting a call day and the check that reads
    // it.
    fake_clock_enable({2026, 12, 23, 10, 0, 0, 0});
    test::HostSpec s;
    s.nodes = 4;
    test::make_host(s);
  }
  void TearDown() override { fake_clock_disable(); }
  void set_flags(int i, uint16_t flags) { default_host().nettab[i].set_flags(kNodeInUse | flags); }
  test::ScratchDir dir;
};

TEST_F(NodeCallableTest, NodeCallableRules) {
  struct Case {
    const char* what;
    uint16_t flags;  // kNodeInUse is not added here
    // Sign and size act apart: 1 and 4 refuse kNodeLocal, 2 and 5 refuse nodes without it, and -2
    // refuses the same node as 2, while -3 lifts the once-a-day rule that stops 3.
    int mode;
    bool called_today;
    bool want;
  } cases[] = {
      {"not in use", kNodePoll, 3, false, false},
      {"hold", kNodeInUse | kNodeHold | kNodeMailWaiting, 3, false, false},
      {"nothing waiting", kNodeInUse, 3, false, false},
      {"mail waiting", kNodeInUse | kNodeMailWaiting, 0, false, true},
      {"file requests", kNodeInUse | kNodeFileRequests, 3, false, true},
      {"files to send", kNodeInUse | kNodeFilesToSend, 3, false, true},
      {"route mail", kNodeInUse | kNodeRouteMail, 3, false, true},
      {"poll", kNodeInUse | kNodePoll, 3, false, true},
      {"long distance, local mode", kNodeInUse | kNodePoll, 2, false, false},
      {"long distance, mail local mode", kNodeInUse | kNodePoll, 5, false, false},
      {"long distance, ld mode", kNodeInUse | kNodePoll, 1, false, true},
      {"local, ld mode", kNodeInUse | kNodePoll | kNodeLocal, 1, false, false},
      {"local, mail ld mode", kNodeInUse | kNodePoll | kNodeLocal, 4, false, false},
      {"local, local mode", kNodeInUse | kNodePoll | kNodeLocal, 2, false, true},
      {"local, answering asks", kNodeInUse | kNodePoll | kNodeLocal, -3, false, true},
      {"once a day, called today", kNodeInUse | kNodePoll | kNodeOnceADay, 3, true, false},
      {"once a day, called today, mode 0", kNodeInUse | kNodePoll | kNodeOnceADay, 0, true, false},
      {"once a day, answering asks", kNodeInUse | kNodePoll | kNodeOnceADay, -3, true, true},
      {"once a day, not today", kNodeInUse | kNodePoll | kNodeOnceADay, 3, false, true},
      {"negative mode keeps local rule", kNodeInUse | kNodePoll, -2, false, false},
      {"no_callout still has work", kNodeInUse | kNodePoll | kNodeNoCallout, 3, false, true},
  };
  for (const auto& c : cases) {
    default_host().nettab[0] = NetNode{};
    // Set directly, since the fixture's set_flags would add kNodeInUse and spoil the first row.
    default_host().nettab[0].set_flags(c.flags);
    default_host().nettab[0].set_last_call_day(c.called_today ? today() : today() - 1);
    EXPECT_EQ(node_callable(default_host(), 0, c.mode), c.want) << c.what;
  }
  // With four nodes the valid indexes are 0 to 3, so 4 is the first past the end.
  EXPECT_FALSE(node_callable(default_host(), 4, 3));
  EXPECT_FALSE(node_callable(default_host(), -1, 3));
}

TEST_F(NodeCallableTest, SharedRoomsWithNewMessages) {
  // An entry has news when its generation equals the room's and its last message is below the
  // room's high: 99 against 100 counts, 100 does not.
  default_host().roomtab[3].set_gen(4);
  default_host().roomtab[3].set_high(100);
  struct Case { uint16_t gen; uint16_t room; uint32_t lastmess; bool want; } cases[] = {
      {4, 3, 99, true},    {4, 3, 100, false}, {5, 3, 10, false},  // room re-used since
      {0, 3, 10, false},   {4, 9, 10, false},  // empty entry; a room the table lacks
      {4, 0xFFFF, 10, false},
  };
  for (const auto& c : cases) {
    default_host().nettab[0] = NetNode{};
    set_flags(0, 0);
    // Entries 0 to 30 stay blank, so the search must get past them to find this one.
    default_host().nettab[0].set_room_gen(31, c.gen);
    default_host().nettab[0].set_room_number(31, c.room);
    default_host().nettab[0].set_room_lastmess(31, c.lastmess);
    EXPECT_EQ(node_callable(default_host(), 0, 3), c.want) << c.gen << "/" << c.room << "/" << c.lastmess;
  }
  // Read as a signed 32-bit number this would be negative and so below 5.
  default_host().roomtab[3].set_high(0x80000001u);  // unsigned comparison
  default_host().nettab[0].set_room_gen(31, 4);
  default_host().nettab[0].set_room_number(31, 3);
  default_host().nettab[0].set_room_lastmess(31, 5);
  EXPECT_TRUE(node_callable(default_host(), 0, 3));
  default_host().roomtab[3].set_gen(0);  // a room not in use matches no entry
  EXPECT_FALSE(node_callable(default_host(), 0, 3));
}

}  // namespace
}  // namespace kvn
