// Damaged message files and room records: logged, handled safely, nothing written outside.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/host.h"
#include "msgbase_fixture.h"

namespace kvn::test {
namespace {

// These tests damage a small message base on purpose, through its header, its sectors, a room
// record in memory or the file descriptor, and then call the ordinary store, read and search
// functions. They check that a bad value is noticed and logged, that a search ends with msgNo 0,
// and that a refused store leaves the message file as it was. The base comes from MsgBaseTest: 64
// sectors of 128 bytes after a 1024-byte header area. Chat is the current room from the start, so
// cur_file means the message file, not the mail file. The one-sector fixture further down makes a
// message wrap onto its own beginning.
struct DamagedTest : MsgBaseTest {
  void SetUp() override {
    MsgBaseTest::SetUp();
    read_room(default_host(), kChat);
  }
  // Compares the whole message file before and after, so even a partial write or a changed header
  // would show. The check on store_in_progress makes sure the refused store is not left half open
  // for the next one.
  void expect_store_refused(const std::string& why) {
    std::string before = read_file(kMsgFile);
    clear_message(default_host().msgbuf);
    SETF(text, "nowhere to go");
    EXPECT_FALSE(msg_store(default_host(), cur_file(default_host()), default_host().msgbuf));
    EXPECT_FALSE(store_in_progress(default_host()));
    EXPECT_EQ(read_file(kMsgFile), before);
    EXPECT_TRUE(logged(why));
  }
};

// The file really holds 64 sectors, 1024 + 64 * 128 = 9216 bytes. A count of 65 is therefore the
// smallest that runs past the end, and 0 leaves no sector to work in.
TEST_F(DamagedTest, HeaderDescribingNoUsableCircleRefusesReadsAndStores) {
  struct Case {
    uint16_t sectors;
    const char* logged;
  } cases[] = {{0, "krvnmsg.sys: 0 sectors is none"},
               {65, "krvnmsg.sys: 65 sectors run past its end"},
               {60000, "krvnmsg.sys: 60000 sectors run past its end"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sectors);
    MsgFileHeader h = default_host().msgs.hdr;
    h.set_sector_count(c.sectors);
    set_header(default_host().msgs.fd, h);
    msg_find(cur_file(default_host()), default_host().msgbuf, 1, 0);
    EXPECT_EQ(default_host().msgbuf.msgNo, 0u);
    expect_store_refused(c.logged);
  }
}

TEST_F(DamagedTest, WritePositionOutsideTheCircleRefusesTheStore) {
  // Each pair breaks one limit by the smallest step: sectors run 0..63 and offsets 0..127, so 64/0
  // has a bad sector and 3/128 a bad offset.
  for (auto pos : {std::pair<int, int>{64, 0}, {3, 128}}) {
    MsgFileHeader h = default_host().msgs.hdr;
    h.set_write_sector(static_cast<uint16_t>(pos.first));
    h.set_write_offset(static_cast<uint16_t>(pos.second));
    set_header(default_host().msgs.fd, h);
    expect_store_refused("write position " + std::to_string(pos.first) + "/" +
                         std::to_string(pos.second) + " outside, not stored");
  }
}

TEST_F(DamagedTest, LocatorOutsideTheCircleFindsNothing) {
  msg_find(cur_file(default_host()), default_host().msgbuf, 1, 64);
  EXPECT_EQ(default_host().msgbuf.msgNo, 0u);
  EXPECT_TRUE(logged("outside the 64 sectors"));
}

TEST_F(DamagedTest, CircleWithoutAStartByteEndsTheSearchAfterOneRound) {
  // 8192 bytes of x fill every sector, so no 0xff start byte is left for the reader to find.
  std::string junk(64 * 128, 'x');
  ASSERT_TRUE(write_exact_at(default_host().msgs.fd, 1024, junk.data(), junk.size()));
  // Starting away from the beginning makes the search wrap at the end of the file before it can
  // come back to where it began.
  ASSERT_TRUE(msg_position(cur_file(default_host()), 10, 5));
  EXPECT_FALSE(msg_read(cur_file(default_host()), default_host().msgbuf));
  EXPECT_TRUE(logged("no message start in a full circle"));
  msg_find(cur_file(default_host()), default_host().msgbuf, 3, 10);
  EXPECT_EQ(default_host().msgbuf.msgNo, 0u);
}

TEST_F(DamagedTest, FieldsWithoutANulEndAtTheNextStart) {
  // A text running into the next message, and then a value running round the whole circle.
  std::string m = bytes(
      "\xff"
      "4\0Mno end here\xff"
      "5\0AAl\0Mfine\0\xff"
      "6\0A");
  // The literal is split after each \xff because a digit straight after it would be taken as part
  // of the hex escape. It is 32 bytes long, so 8160 y's follow and the circle holds no further
  // start byte.
  m += std::string(64 * 128 - m.size(), 'y');
  ASSERT_TRUE(write_exact_at(default_host().msgs.fd, 1024, m.data(), m.size()));
  ASSERT_TRUE(msg_position(cur_file(default_host()), 0, 0));
  ASSERT_TRUE(msg_read(cur_file(default_host()), default_host().msgbuf));
  EXPECT_EQ(default_host().msgbuf.msgNo, 4u);
  EXPECT_STREQ(default_host().msgbuf.text, "no end here");
  // There is no repositioning between the reads. The start byte that cut off message 4 must still
  // count as the start of message 5, or this read would miss it.
  ASSERT_TRUE(msg_read(cur_file(default_host()), default_host().msgbuf));
  EXPECT_EQ(default_host().msgbuf.msgNo, 5u);
  EXPECT_STREQ(default_host().msgbuf.text, "fine");
  ASSERT_TRUE(msg_read(cur_file(default_host()), default_host().msgbuf));
  EXPECT_EQ(default_host().msgbuf.msgNo, 6u);
  // The author of message 6 runs through all the y's to the end of the circle and is stopped by
  // message 4's start byte at the front. Only 19 characters of it are kept.
  EXPECT_EQ(std::strlen(default_host().msgbuf.author), 19u);
  EXPECT_TRUE(logged("msg 4 has a field without NUL"));
  EXPECT_TRUE(logged("msg 6 has a field without NUL"));
}

TEST_F(DamagedTest, RoomListLengthOutOfRangeStaysInsideTheRecord) {
  // The two counts lie on either side of the valid range 1..256. Both end up as 256, which puts
  // the new message in slot 255.
  for (uint16_t count : {0, 300}) {
    SCOPED_TRACE(count);
    make_base();
    // Room records lie back to back in the file, so a list written past its end would show up in
    // the record of the next room.
    RoomRecord next_before;
    ASSERT_TRUE(read_exact_at(default_host().files.room, (kChat + 1) * RoomRecord::kSize, next_before.data(),
                              RoomRecord::kSize));
    read_room(default_host(), kChat);
    // The bad count is set in memory only. It reaches the store because post does not read the
    // room again when it is already current.
    default_host().roombuf.set_msg_count(count);
    post(kChat, "a", "b");
    read_room(default_host(), kChat);
    EXPECT_EQ(default_host().roombuf.msg_count(), 256);
    EXPECT_EQ(default_host().roombuf.msg(255).number, 1u);
    EXPECT_EQ(default_host().roomtab[kChat].newest(), 1u);
    RoomRecord next_after;
    ASSERT_TRUE(read_exact_at(default_host().files.room, (kChat + 1) * RoomRecord::kSize, next_after.data(),
                              RoomRecord::kSize));
    EXPECT_EQ(next_after.b, next_before.b);
    EXPECT_TRUE(logged("msg_count " + std::to_string(count) + " outside 1..256"));
  }
}

TEST_F(DamagedTest, FailedWriteEndsTheProgramAfterLoggingIt) {
  close_file(default_host().msgs.fd);
  default_host().msgs.fd = open_with_retries(kMsgFile, OpenMode::read);  // every write now fails
  clear_message(default_host().msgbuf);
  SETF(text, "short");
  // EXPECT_EXIT runs the store in a child process, so the exit does not end the test. What the
  // child logged is in the net log file, which is read from disk below. This short text fits one
  // sector, so nothing has to be written before the flush.
  EXPECT_EXIT(test::as_program([] { msg_store(default_host(), cur_file(default_host()), default_host().msgbuf); }), ::testing::ExitedWithCode(1), "");
  clear_message(default_host().msgbuf);
  SETF(text, std::string(300, 'l'));  // fills a sector before the final flush
  EXPECT_EXIT(test::as_program([] { msg_store(default_host(), cur_file(default_host()), default_host().msgbuf); }), ::testing::ExitedWithCode(1), "");
  std::vector<int> types;
  for (int slot = 0; slot < 512; ++slot) {
    NetLogRecord r;
    // After a 2-byte index come 512 slots of 69 bytes; type 0 marks an unused slot. The order does
    // not matter here, so the slots are read as they lie.
    ASSERT_TRUE(read_exact_at(default_host().files.netlog, 2 + 69ull * slot, r.data(), 69));
    if (r.type()) types.push_back(r.type());
  }
  EXPECT_NE(std::find(types.begin(), types.end(), 34), types.end());  // "flush error"
  EXPECT_NE(std::find(types.begin(), types.end(), 35), types.end());  // "error writing message"
}

struct OneSectorBase : MsgBaseTest {
  // Replaces the base SetUp instead of calling it, because the sector count has to be set before
  // the files are made.
  void SetUp() override {
    msg_sectors = 1;
    make_base();
  }
};

TEST_F(OneSectorBase, MessageLargerThanTheCircleIsCutToFit) {
  read_room(default_host(), kChat);
  clear_message(default_host().msgbuf);
  SETF(text, std::string(300, 'q'));
  MsgLoc at = store_in(kChat);
  EXPECT_TRUE(logged("cut to fit 1 sectors"));
  // The first message of a new base gets number 1, so the message just stored is also the oldest
  // one left.
  EXPECT_EQ(default_host().msgs.hdr.oldest_msg(), 1u);
  msg_find(cur_file(default_host()), default_host().msgbuf, at.number, at.sector);
  ASSERT_EQ(default_host().msgbuf.msgNo, at.number);
  EXPECT_GT(std::strlen(default_host().msgbuf.text), 100u);
  msg_find(cur_file(default_host()), default_host().msgbuf, at.number + 7, 0);  // a circle of one sector is never left: the search still ends
  EXPECT_NE(default_host().msgbuf.msgNo, at.number + 7);
}

TEST_F(OneSectorBase, CutToFitCountsEveryFieldAtItsStoredLength) {
  // A long Q and X: a fit that under-counts them lets the text's NUL land on the start byte.
  read_room(default_host(), kChat);
  // The longest Q and the X below are 19 characters each, which leaves the text clearly less of
  // the 128 bytes than in the test before.
  for (const char* q : {"&L", "a distribution of19", "&l"}) {
    SCOPED_TRACE(q);
    clear_message(default_host().msgbuf);
    SETF(Q, q);
    SETF(X, "nineteen characters");
    SETF(text, std::string(300, 'q'));
    MsgLoc at = store_in(kChat);
    // In a circle of one sector, a text one byte too long comes round to the message's own start
    // byte. Finding the message by its number shows that its beginning survived.
    msg_find(cur_file(default_host()), default_host().msgbuf, at.number, at.sector);
    EXPECT_EQ(default_host().msgbuf.msgNo, at.number);
  }
}

}  // namespace
}  // namespace kvn::test
