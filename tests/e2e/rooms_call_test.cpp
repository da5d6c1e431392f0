// Shared rooms in whole calls between two KVNnetworker processes: node 1 calls node 0, which waits
// for calls; both share the room Chat.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/host.h"
#include "e2e/network.h"
#include "tools/hostkit/hostkit.h"
#include "tools/hostkit/hostkit_io.h"

namespace kvn::e2e {
namespace {

using test::joined_lines;

class RoomCall : public ::testing::Test {
 protected:
  void SetUp() override { net_.link(1, 0); }

  void expect_call_ok(const CallResult& r) {
    EXPECT_TRUE(r.ok) << r.problem << "\n" << test::read_file(r.caller_out) << "\n"
                      << test::read_file(r.callee_out);
  }
  void expect_rooms_right() {
    std::vector<std::string> problems = net_.all_problems();
    EXPECT_TRUE(problems.empty()) << joined_lines(problems);
  }
  int sends(int node) { return count_of(netlog(net_.node(node).dir), "50:"); }

  test::ScratchDir dir_;
  Network net_{dir_.path(), 2};
};

TEST_F(RoomCall, BothSidesGetTheOthersNewMessagesOnceAndASecondCallSendsNothing) {
  net_.post(0, "Ann", "First words from node zero.");
  net_.post(0, "Ann", "Second words from node zero.");
  net_.post(1, "Bob", "Words from node one.");
  expect_call_ok(net_.call(1, 0));
  expect_rooms_right();
  Lines caller = netlog(net_.node(1).dir), callee = netlog(net_.node(0).dir);
  EXPECT_EQ(count_of(caller, "48:Chat"), 1);
  for (const Lines& l : {caller, callee}) {
    EXPECT_EQ(count_of(l, "50:"), 1);
    EXPECT_EQ(count_of(l, "54:Chat"), 1);
    EXPECT_EQ(count_of(l, "62:Chat"), 1);
    EXPECT_EQ(count_of(l, "63:Chat"), 1);
    EXPECT_TRUE(starting(l, "49:").empty() && starting(l, "52:").empty() &&
                starting(l, "53:").empty());
  }

  expect_call_ok(net_.call(1, 0));
  expect_rooms_right();
  EXPECT_EQ(sends(0), 1) << "nothing new: the room is not offered again";
  EXPECT_EQ(sends(1), 1);

  net_.post(1, "Bob", "Posted between two calls.");
  expect_call_ok(net_.call(1, 0));
  expect_rooms_right();
  EXPECT_EQ(sends(1), 2);
}

TEST_F(RoomCall, ARoomDeletedAndMadeAnewIsNotSharedWithTheCaller) {
  const std::string host = net_.node(0).dir;
  hostkit_edit(host, [] {
    RoomRecord r = hostkit::read_record<RoomRecord>(kRoomFile, 3);
    r.set_flags(static_cast<uint16_t>(r.flags() & ~kRoomInUse));
    hostkit::write_record(kRoomFile, 3, r);
    default_host().roomtab[3] = hostkit::room_entry(r);
  });
  ASSERT_EQ(hostkit_add_room(host, "Chat"), 3);
  net_.post(1, "Bob", "Words for a room that is gone.");
  expect_call_ok(net_.call(1, 0));
  Lines caller = netlog(net_.node(1).dir), callee = netlog(host);
  EXPECT_EQ(count_of(caller, "49:Room:Chat Reason:Not shared with you"), 1) << joined_lines(caller);
  EXPECT_EQ(count_of(callee, "53:Chat"), 2) << "the swap and the one-way offer";
  EXPECT_TRUE(list_room(host, "Chat").empty());
  // The caller keeps the message for a later call.
  EXPECT_EQ(hostkit_read_node(net_.node(1).dir, 0).room_lastmess(0), 0u);
}

TEST_F(RoomCall, AMessageTheHostStoresDuringTheCallGoesInTheNextCall) {
  net_.post(0, "Ann", "From node zero before the call.");
  net_.post(1, "Bob", "From node one before the call.");
  bool stored = false;
  expect_call_ok(net_.call(1, 0, [&] {
    // After the caller has sent its messages of the room, before it stores the other side's.
    if (wait_for_event(net_.node(1).dir, "51:", 120)) {
      net_.host_store(1, "Cy", "Stored by the host during the call.");
      stored = true;
    }
  }));
  ASSERT_TRUE(stored);
  EXPECT_FALSE(net_.room_problems(0).empty()) << "not yet on node 0";
  expect_call_ok(net_.call(1, 0));
  expect_rooms_right();
}

// A careless host: while the networker merges what a call brought, it puts the table file back
// from the copy the networker keeps and stores with the kit's post, over and over. Each store holds
// the message file's lock and continues the other writer's numbers: every message is there once.
TEST_F(RoomCall, TheKitStoringDuringAMergeLosesNothing) {
  constexpr int kNetworkMessages = 150;
  constexpr int kMostHostPosts = 100;  // with the network's, within the room's list of 256
  for (int i = 0; i < kNetworkMessages; ++i) {
    net_.post(1, "Bob", "From node one, number " + std::to_string(i) + ".");
  }
  const std::string host = net_.node(0).dir;
  const std::string work = host + "/net/msg.003";  // the room's messages until they are merged
  int during_merge = 0, posts = 0;
  expect_call_ok(net_.call(1, 0, [&] {
    // "Done": the callee's merge starts.
    ASSERT_TRUE(wait_for_event(host, "17:", 120));
    std::filesystem::copy_file(host + "/" + kTableKeepFile, host + "/krvntabl.sys",
                               std::filesystem::copy_options::overwrite_existing);
    while (posts < kMostHostPosts) {
      bool merging = file_exists(work);
      net_.post(0, "Host", "From the host, number " + std::to_string(posts) + ".");
      ++posts;
      if (!merging) break;
      ++during_merge;
    }
  }));
  RecordProperty("posts", posts);
  RecordProperty("posts_during_merge", during_merge);
  EXPECT_GT(during_merge, 0) << "the merge was over before the first post";
  std::vector<std::string> problems = net_.room_problems(0);  // node 1 gets the host's next call
  EXPECT_TRUE(problems.empty()) << posts << " posts, " << during_merge << " during the merge\n"
                                << joined_lines(problems);
  std::string check;
  EXPECT_EQ(test::run_capture({bin("kvnhost"), "-C", host, "check"}, ".", check), 0) << check;
}

}  // namespace
}  // namespace kvn::e2e
