// Room archives and Aide-room notices.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/timekeeping.h"
#include "msgbase/archive.h"
#include "msgbase_fixture.h"

namespace kvn::test {
namespace {

struct ArchiveTest : MsgBaseTest {
  void SetUp() override {
    MsgBaseTest::SetUp();
    read_room(kChat);
    clear_message(msgbuf);
  }
};

TEST_F(ArchiveTest, HeaderLinePieces) {
  struct Case {
    const char* name;
    void (*fill)();
    const char* line;
  } cases[] = {
      {"dated, timed, author and node, same room",
       [] {
         msgbuf.date = day_number(126, 12, 23);
         msgbuf.time = time_code(9, 5, 0);
         SETF(author, "Ann");
         SETF(nodeName, "Far");
         SETF(room, "Chat");
       },
       "  23-Dec-126 9:05 from Ann @ Far\r\n "},
      {"anonymous without date",
       [] {
         msgbuf.anonymous = 1;
         SETF(room, "cHAT");
         SETF(to, "Bob");
       },
       "  Anon msg; to Bob\r\n "},
      {"other room and Q",
       [] {
         SETF(room, "Elsewhere");
         SETF(Q, "All Local Systems");
       },
       "  in Elsewhere> (on All Local Systems)\r\n "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remove_file("chat.ark");
    clear_message(msgbuf);
    c.fill();
    SETF(text, "line one\nline two");
    ASSERT_TRUE(archive_message("chat.ark"));
    EXPECT_EQ(read_file("chat.ark"), std::string(c.line) + "line one\r\nline two\r\n ");
  }
}

TEST_F(ArchiveTest, StoringInAnArchivedRoomAppends) {
  roombuf.set_archive("chat");
  post(kChat, "Ann", "first");
  post(kChat, "Bob", "second");
  EXPECT_EQ(read_file("chat.ark"), "  from Ann\r\n first\r\n   from Bob\r\n second\r\n ");
}

TEST_F(ArchiveTest, ArchiveThatCannotBeOpenedIsSkippedAndLogged) {
  ASSERT_EQ(mkdir("chat.ark", 0755), 0);  // a directory where the archive should be
  roombuf.set_archive("chat");
  post(kChat, "Ann", "still stored");
  EXPECT_TRUE(logged("chat.ark"));
  EXPECT_EQ(pending_notices(), 1u);  // "Failed to open", posted once the caller is done
  msg_find(msg_hdr.newest_msg(), roombuf.msg(list_size - 1).sector);
  EXPECT_STREQ(msgbuf.text, "still stored");
}

TEST(NextChunk, PiecesGiveBackTheText) {
  std::string word(160, 'w');
  std::string text = "a  b\rc\f" + word + " end";
  std::vector<std::string> pieces;
  char chunk[150];
  for (const char* t = text.c_str(); *t;) {
    t = next_chunk(chunk, t, sizeof chunk);
    pieces.push_back(chunk);
  }
  std::string joined;
  for (const auto& p : pieces) joined += p;
  EXPECT_EQ(joined, text);
  ASSERT_GE(pieces.size(), 7u);
  EXPECT_EQ(pieces[0], "a  ");
  EXPECT_EQ(pieces[1], "b");
  EXPECT_EQ(pieces[2], "\r");
  EXPECT_EQ(pieces[3], "c");
  EXPECT_EQ(pieces[4], "\f");
  EXPECT_EQ(pieces[5], std::string(149, 'w'));
  EXPECT_EQ(pieces[6], std::string(11, 'w') + " ");
}

// The notices in room 2, oldest first.
std::vector<std::string> aide_texts() {
  int was = cur_room;
  read_room(AIDE);
  std::vector<std::string> out;
  for (int i = 0; i < roombuf.msg_count(); ++i) {
    MsgLoc at = roombuf.msg(i);
    if (!at.number) continue;
    msg_find(at.number, at.sector);
    EXPECT_EQ(msgbuf.msgNo, at.number);
    EXPECT_STREQ(msgbuf.author, kNoticeAuthor);
    out.push_back(msgbuf.text);
  }
  read_room(was);
  return out;
}

TEST_F(MsgBaseTest, NegativeEventAppearsInTheAideRoom) {
  call_node_name = "Far Node";
  netlog_event(as_notice(kEvBadId), "%s", "=x=y=");
  netlog_event(kEvText, "%s", "only logged");
  std::vector<std::string> notices = aide_texts();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "Bad id =x=y= - Far Node");
}

TEST_F(MsgBaseTest, NoticeLeavesTheCurrentRoomCurrentAndSaved) {
  read_room(5);
  roombuf.set_high(4242);
  aide_notice("look here");
  EXPECT_EQ(cur_room, 5);
  EXPECT_EQ(roombuf.high(), 4242u);
  RoomRecord disk;
  ASSERT_TRUE(
      read_exact_at(host_files.room, 5 * RoomRecord::kSize, disk.data(), RoomRecord::kSize));
  EXPECT_EQ(disk.high(), 4242u);
  read_room(AIDE);
  MsgLoc at = roombuf.msg(list_size - 1);
  msg_find(at.number, at.sector);
  EXPECT_STREQ(msgbuf.text, "look here");
  EXPECT_STREQ(msgbuf.author, "KVNe KVNnetworker");
  EXPECT_STREQ(msgbuf.room, "Aide");
  EXPECT_STREQ(msgbuf.orig_id, "");
  EXPECT_STREQ(msgbuf.nodeName, "");
  EXPECT_STREQ(msgbuf.to, "");
  EXPECT_EQ(msgbuf.srcId, 0u);
  EXPECT_EQ(msgbuf.date, today());
}

TEST_F(MsgBaseTest, DroppedStartByteNoticeWaitsUntilTheCallerIsDone) {
  clear_message(msgbuf);
  SETF(author, "Ann");
  SETF(orig_id, "1-555-0199");
  SETF(text, "bad \xff byte");
  MsgLoc at = store_in(kChat);
  // The record still holds the stored message for the caller.
  EXPECT_STREQ(msgbuf.text, "bad  byte");
  EXPECT_STREQ(msgbuf.orig_id, "1-555-0199");
  EXPECT_EQ(pending_notices(), 1u);
  EXPECT_TRUE(aide_texts().empty());
  NetFile next;  // the caller goes on to the next received message: now the notice is posted
  net_file_from_bytes(next, {});
  EXPECT_EQ(read_net_msg(next), 0);
  EXPECT_EQ(pending_notices(), 0u);
  std::vector<std::string> notices = aide_texts();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "got 0xff in message! - ");
  read_room(kChat);
  msg_find(at.number, at.sector);
  EXPECT_STREQ(msgbuf.text, "bad  byte");
}

TEST_F(MsgBaseTest, OverlongLogTextPostsANotice) {
  netlog_event(kEvText, "%s", std::string(70, 'z').c_str());
  std::vector<std::string> notices = aide_texts();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "log text too long, type=40, string=" + std::string(70, 'z') + "=\n");
}

TEST_F(MsgBaseTest, MisnamedAideRoomCrashesWithADiagnostic) {
  read_room(AIDE);
  roombuf.set_name("Helpers");
  room_save();
  read_room(0);
  EXPECT_EXIT(test::as_program([] { aide_notice("x"); }), ::testing::ExitedWithCode(0), "");
  bool found = false;
  for (int n = 0; n < 3 && !found; ++n) {
    char name[32];
    snprintf(name, sizeof name, "20261223.%03d", n);
    found = read_file(name) == "roombuf.name[aide]=Helpers=!\n";
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace kvn::test
