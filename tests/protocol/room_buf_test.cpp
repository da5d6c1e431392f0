// The room buffer check the dispatcher runs around every command receipt.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/host.h"
#include "common/hostfiles.h"
#include "common/tables.h"
#include "protocol/answer.h"
#include "support/test_support.h"

namespace kvn::test {
namespace {


// Sets the current room and the buffer's name, then calls check_room_buf to see whether it ends
// the program or returns. The crashing cases run in a death-test child, and the parent then reads
// the files left in the scratch directory.
struct Case {
  int room;
  const char* name;
  int base;
  unsigned crash;
  const char* left;
};

TEST(CheckRoomBuf, MisnamedMailOrAideRoomCrashesWithItsCodeAndLeavesTheName) {
  // The code is base plus 4 plus the room number: 0x330 gives 0x335 for room 1, 0x340 gives 0x346
  // for room 2.
  const Case cases[] = {
      {1, "Junk", 0x330, 0x335, "roombuf.name[mail]=Junk=!\n"},
      {2, "Lobby", 0x340, 0x346, "roombuf.name[aide]=Lobby=!\n"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    EXPECT_EXIT(
        {
          default_host().cur_room = c.room;
          default_host().roombuf.set_name(c.name);
          try {
            check_room_buf(default_host(), c.base);
          } catch (const ProgramEnd& end) {
            // An exit status holds 8 bits, so 0x335 arrives as 0x35 (53); 100 marks an end for
            // another reason and matches neither case.
            _exit(end.reason == EndReason::crash ? static_cast<int>(end.code & 0xFF) : 100);
          }
        },
        ::testing::ExitedWithCode(static_cast<int>(c.crash & 0xFF)), "");
    std::string left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) left += read_file(e.path());
    EXPECT_EQ(left, c.left);
  }
}

TEST(CheckRoomBuf, RightlyNamedOrOtherRoomsPass) {
  const std::pair<int, const char*> fine[] = {{1, "Mail"}, {2, "Aide"}, {0, "Lobby"}, {5, "Mail"}};
  for (const auto& [room, name] : fine) {
    default_host().cur_room = room;
    default_host().roombuf.set_name(name);
    check_room_buf(default_host(), 0x330);  // returns
  }
  SUCCEED();
}

}  // namespace
}  // namespace kvn::test
