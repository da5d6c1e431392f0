// Room archives and Aide-room notices.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/host.h"
#include "common/timekeeping.h"
#include "msgbase/archive.h"
#include "msgbase_fixture.h"

namespace kvn::test {
namespace {

// Checks two things that storing or logging a message can set off: a copy of it in a text archive,
// and a notice posted in the Aide room. The archive tests call archive_message directly or store
// in a room that names an archive, then compare the whole file. The notice tests raise an event or
// call aide_notice and read the Aide room back through its message list. Posting a notice uses the
// same msgbuf and roombuf as the caller, so much of the checking is about what the caller still
// finds there, and about notices held back until it is done.
struct ArchiveTest : MsgBaseTest {
  void SetUp() override {
    MsgBaseTest::SetUp();
    read_room(default_host(), kChat);
    clear_message(default_host().msgbuf);
  }
};

TEST_F(ArchiveTest, HeaderLinePieces) {
  struct Case {
    const char* name;
    // The lambdas capture nothing, so they convert to plain function pointers; they reach the
    // record through default_host().
    void (*fill)();
    const char* line;
  } cases[] = {
      {"dated, timed, author and node, same room",
       [] {
         default_host().msgbuf.date = day_number(126, 12, 23);
         default_host().msgbuf.time = time_code(9, 5, 0);
         SETF(author, "Ann");
         SETF(nodeName, "Far");
         SETF(room, "Chat");
       },
       "  23-Dec-126 9:05 from Ann @ Far\r\n "},
      {"anonymous without date",
       [] {
         default_host().msgbuf.anonymous = 1;
         // Matches the current room Chat despite the different case, so the line has no "in ..."
         // part.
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
    // archive_message appends, so the previous case's text would otherwise still be at the front
    // of the file.
    remove_file("chat.ark");
    clear_message(default_host().msgbuf);
    c.fill();
    SETF(text, "line one\nline two");
    ASSERT_TRUE(archive_message(default_host(), default_host().msgbuf, "chat.ark"));
    // Each newline of the text becomes CR LF and a space, which indents the following line; the
    // same three characters end the message.
    EXPECT_EQ(read_file("chat.ark"), std::string(c.line) + "line one\r\nline two\r\n ");
  }
}

TEST_F(ArchiveTest, StoringInAnArchivedRoomAppends) {
  // Only the name without extension is set, and only in memory. It stays in force because post
  // does not read a room again that is already current.
  default_host().roombuf.set_archive("chat");
  post(kChat, "Ann", "first");
  post(kChat, "Bob", "second");
  // The three spaces before "from Bob" are the one that ended the first message and the two that
  // begin each header line.
  EXPECT_EQ(read_file("chat.ark"), "  from Ann\r\n first\r\n   from Bob\r\n second\r\n ");
}

TEST_F(ArchiveTest, ArchiveThatCannotBeOpenedIsSkippedAndLogged) {
  ASSERT_EQ(mkdir("chat.ark", 0755), 0);  // a directory where the archive should be
  default_host().roombuf.set_archive("chat");
  post(kChat, "Ann", "still stored");
  EXPECT_TRUE(logged("chat.ark"));
  EXPECT_EQ(pending_notices(default_host()), 1u);  // "Failed to open", posted once the caller is done
  // New messages enter the room's list at its end, so the newest is in the last slot, here 7 of
  // 0..7.
  msg_find(cur_file(default_host()), default_host().msgbuf, default_host().msgs.hdr.newest_msg(), default_host().roombuf.msg(list_size - 1).sector);
  EXPECT_STREQ(default_host().msgbuf.text, "still stored");
}

TEST(NextChunk, PiecesGiveBackTheText) {
  std::string word(160, 'w');
  // Covers each way a piece can end: spaces after a word, a control character, the limit of the
  // buffer and the end of the text.
  std::string text = "a  b\rc\f" + word + " end";
  std::vector<std::string> pieces;
  char chunk[150];
  // next_chunk returns where the rest of the text begins, so the loop ends only if each call moves
  // forward.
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
  // The buffer of 150 leaves room for 149 characters and the NUL. The 160-letter word is therefore
  // cut, and its last 11 letters come next together with the space.
  EXPECT_EQ(pieces[5], std::string(149, 'w'));
  EXPECT_EQ(pieces[6], std::string(11, 'w') + " ");
}

// The notices in room 2, oldest first.
std::vector<std::string> aide_texts() {
  // Goes back to the caller's room at the end, but msgbuf is overwritten on the way, so callers
  // check the record before they call this.
  int was = default_host().cur_room;
  read_room(default_host(), AIDE);
  std::vector<std::string> out;
  for (int i = 0; i < default_host().roombuf.msg_count(); ++i) {
    MsgLoc at = default_host().roombuf.msg(i);
    // Number 0 marks a slot of the list that has not been used yet.
    if (!at.number) continue;
    msg_find(cur_file(default_host()), default_host().msgbuf, at.number, at.sector);
    EXPECT_EQ(default_host().msgbuf.msgNo, at.number);
    EXPECT_STREQ(default_host().msgbuf.author, kNoticeAuthor);
    out.push_back(default_host().msgbuf.text);
  }
  read_room(default_host(), was);
  return out;
}

TEST_F(MsgBaseTest, NegativeEventAppearsInTheAideRoom) {
  default_host().call_node_name = "Far Node";
  netlog_event(default_host(), as_notice(kEvBadId), "%s", "=x=y=");
  netlog_event(default_host(), kEvText, "%s", "only logged");
  std::vector<std::string> notices = aide_texts();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "Bad id =x=y= - Far Node");
}

TEST_F(MsgBaseTest, NoticeLeavesTheCurrentRoomCurrentAndSaved) {
  read_room(default_host(), 5);
  // Changed in memory only. Posting loads the Aide room into the same roombuf, so the value
  // survives only if the current room is saved first; the read from disk below shows that it is.
  default_host().roombuf.set_high(4242);
  aide_notice(default_host(), "look here");
  EXPECT_EQ(default_host().cur_room, 5);
  EXPECT_EQ(default_host().roombuf.high(), 4242u);
  RoomRecord disk;
  ASSERT_TRUE(
      read_exact_at(default_host().files.room, 5 * RoomRecord::kSize, disk.data(), RoomRecord::kSize));
  EXPECT_EQ(disk.high(), 4242u);
  read_room(default_host(), AIDE);
  MsgLoc at = default_host().roombuf.msg(list_size - 1);
  msg_find(cur_file(default_host()), default_host().msgbuf, at.number, at.sector);
  EXPECT_STREQ(default_host().msgbuf.text, "look here");
  EXPECT_STREQ(default_host().msgbuf.author, "KVNe KVNnetworker");
  EXPECT_STREQ(default_host().msgbuf.room, "Aide");
  EXPECT_STREQ(default_host().msgbuf.orig_id, "");
  EXPECT_STREQ(default_host().msgbuf.nodeName, "");
  EXPECT_STREQ(default_host().msgbuf.to, "");
  EXPECT_EQ(default_host().msgbuf.srcId, 0u);
  EXPECT_EQ(default_host().msgbuf.date, today());
}

TEST_F(MsgBaseTest, DroppedStartByteNoticeWaitsUntilTheCallerIsDone) {
  clear_message(default_host().msgbuf);
  SETF(author, "Ann");
  SETF(orig_id, "1-555-0199");
  SETF(text, "bad \xff byte");
  MsgLoc at = store_in(kChat);
  // The record still holds the stored message for the caller.
  EXPECT_STREQ(default_host().msgbuf.text, "bad  byte");
  EXPECT_STREQ(default_host().msgbuf.orig_id, "1-555-0199");
  EXPECT_EQ(pending_notices(default_host()), 1u);
  // Posting at once would have replaced the stored message in msgbuf, which the caller may still
  // need.
  EXPECT_TRUE(aide_texts().empty());
  NetFile next;  // the caller goes on to the next received message: now the notice is posted
  net_file_from_bytes(next, {});
  EXPECT_EQ(read_net_msg(default_host(), next, default_host().msgbuf), 0);
  EXPECT_EQ(pending_notices(default_host()), 0u);
  std::vector<std::string> notices = aide_texts();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "got 0xff in message! - ");
  read_room(default_host(), kChat);
  msg_find(cur_file(default_host()), default_host().msgbuf, at.number, at.sector);
  EXPECT_STREQ(default_host().msgbuf.text, "bad  byte");
}

TEST_F(MsgBaseTest, OverlongLogTextPostsANotice) {
  netlog_event(default_host(), kEvText, "%s", std::string(70, 'z').c_str());
  std::vector<std::string> notices = aide_texts();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "log text too long, type=40, string=" + std::string(70, 'z') + "=\n");
}

TEST_F(MsgBaseTest, MisnamedAideRoomCrashesWithADiagnostic) {
  read_room(default_host(), AIDE);
  default_host().roombuf.set_name("Helpers");
  // Saved to disk because aide_notice reads the Aide room afresh; a name changed only in memory
  // would be lost when room 0 is loaded.
  room_save(default_host());
  read_room(default_host(), 0);
  // The program ends with code 0 even here, so the diagnostic file is what tells this exit from a
  // normal one.
  EXPECT_EXIT(test::as_program([] { aide_notice(default_host(), "x"); }), ::testing::ExitedWithCode(0), "");
  bool found = false;
  for (int n = 0; n < 3 && !found; ++n) {
    char name[32];
    // The name is the fake clock's date and a running number. The first three numbers are tried,
    // so the test does not depend on which one was used.
    snprintf(name, sizeof name, "20261223.%03d", n);
    found = read_file(name) == "roombuf.name[aide]=Helpers=!\n";
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace kvn::test
