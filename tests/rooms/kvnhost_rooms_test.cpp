// The host kit's shared-room commands: init's duplicate table, share and unshare, vortex, and the
// origin and source number in list.
#include <gtest/gtest.h>

#include "common/bytes.h"
#include "platform/platform.h"
#include "rooms/vortex.h"
#include "support/test_support.h"
#include "tools/hostkit/hostkit.h"

namespace kvn::test {
namespace {

// Runs the kvnhost program on a scratch host directory and judges it by exit status, printed text
// and the records it leaves on disk. SetUp creates the host, then adds Chat, Tech and one node;
// the tests rely on that order, reading the rooms as numbers 3 and 4 and the node as 0. kvnhost()
// puts the program and the host path before its arguments and leaves the output in out.
struct KvnhostRooms : ::testing::Test {
  ScratchDir dir;
  std::string out;
  std::string host() const { return dir.file("host"); }

  int kvnhost(std::vector<std::string> args) {
    args.insert(args.begin(), {bin("kvnhost"), "-C", host()});
    return run_capture(args, dir.path(), out);
  }
  void SetUp() override {
    ASSERT_EQ(run_capture({bin("kvnhost"), "init", host(), "--id", "1-555-0100", "--name", "Home"},
                          dir.path(), out),
              0)
        << out;
    for (const char* r : {"Chat", "Tech"}) ASSERT_EQ(kvnhost({"room", "add", r}), 0) << out;
    ASSERT_EQ(kvnhost({"node", "add", "1-555-0200", "Peer"}), 0) << out;
  }
};

TEST_F(KvnhostRooms, InitMakesAnEmptyDuplicateTable) {
  EXPECT_TRUE(file_exists(host() + "/" + kVortexFile));
  // Even a blank entry counts in the listing, so a table with 0 entries has to be a file of no
  // bytes.
  EXPECT_TRUE(read_bytes(host() + "/" + kVortexFile).empty());
  ASSERT_EQ(kvnhost({"vortex"}), 0) << out;
  EXPECT_NE(out.find("0 entries"), std::string::npos) << out;
}

TEST_F(KvnhostRooms, ShareTakesTheCurrentGenerationAndUnshareEmptiesEveryEntryOfTheRoom) {
  ASSERT_EQ(kvnhost({"share", "Chat", "1-555-0200"}), 0) << out;
  ASSERT_EQ(kvnhost({"share", "Tech", "1-555-0200"}), 0) << out;
  NodeRecord r = hostkit_read_node(host(), 0);
  RoomRecord chat = hostkit_read_room(host(), 3), tech = hostkit_read_room(host(), 4);
  EXPECT_EQ(r.room_gen(0), chat.gen());
  EXPECT_EQ(r.room_gen(1), tech.gen());
  EXPECT_NE(chat.gen(), tech.gen()) << "every room its own generation";

  // The lower-case name must find Chat too. Entry 0 is cleared to zeros and Tech stays in entry 1,
  // not moved down.
  ASSERT_EQ(kvnhost({"unshare", "chat", "1-555-0200"}), 0) << out;
  r = hostkit_read_node(host(), 0);
  EXPECT_EQ(r.room_gen(0), 0);
  EXPECT_EQ(r.room_number(0), 0);
  EXPECT_EQ(r.room_gen(1), tech.gen());
  // With the entry gone, a second unshare has nothing to clear and must fail.
  EXPECT_NE(kvnhost({"unshare", "Chat", "1-555-0200"}), 0);
  EXPECT_NE(out.find("not shared"), std::string::npos) << out;
  EXPECT_NE(kvnhost({"unshare", "Nowhere", "1-555-0200"}), 0);
  EXPECT_NE(kvnhost({"unshare", "Tech", "9-999-9999"}), 0);
  ASSERT_EQ(kvnhost({"nodes"}), 0);
  EXPECT_NE(out.find("rooms Tech (4, last 0)"), std::string::npos) << out;
}

TEST_F(KvnhostRooms, VortexListsEachMarkWithItsRoom) {
  VortexEntry e, free_one;
  e.set_orig_id("15550200");
  // No room number is set in the entry, so the generation is what leads the listing to the name
  // Chat.
  e.set_gen(hostkit_read_room(host(), 3).gen());
  e.set_date(18600);
  e.set_time(100);
  e.set_my_vtx(77);
  std::string bytes(e.b.begin(), e.b.end());
  // Entries lie back to back with no header, so the untouched one lands at index 1, listed as free
  // yet counted in the 2 entries.
  bytes += std::string(free_one.b.begin(), free_one.b.end());
  write_file(host() + "/" + kVortexFile, bytes);
  ASSERT_EQ(kvnhost({"vortex"}), 0) << out;
  EXPECT_NE(out.find("15550200"), std::string::npos) << out;
  EXPECT_NE(out.find("Chat"), std::string::npos) << out;
  EXPECT_NE(out.find("source 77"), std::string::npos) << out;
  EXPECT_NE(out.find("   1  free"), std::string::npos) << out;
  EXPECT_NE(out.find("2 entries"), std::string::npos) << out;
}

TEST_F(KvnhostRooms, ListShowsOriginAndSourceNumber) {
  ASSERT_EQ(kvnhost({"post", "Chat", "--from", "Ann", "Plain words."}), 0) << out;
  ASSERT_EQ(kvnhost({"list", "Chat"}), 0) << out;
  // The origin of a message posted here is the id given to init, and the first post is source 1.
  EXPECT_NE(out.find("#1 (origin 1-555-0100, source 1) "), std::string::npos) << out;
}

}  // namespace
}  // namespace kvn::test
