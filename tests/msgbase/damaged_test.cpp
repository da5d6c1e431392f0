// Damaged message files and room records: logged, handled safely, nothing written outside.
#include <gtest/gtest.h>

#include <algorithm>

#include "msgbase_fixture.h"

namespace kvn::test {
namespace {

struct DamagedTest : MsgBaseTest {
  void SetUp() override {
    MsgBaseTest::SetUp();
    read_room(kChat);
  }
  void expect_store_refused(const std::string& why) {
    std::string before = read_file(kMsgFile);
    clear_message(msgbuf);
    SETF(text, "nowhere to go");
    EXPECT_FALSE(msg_store());
    EXPECT_FALSE(store_in_progress());
    EXPECT_EQ(read_file(kMsgFile), before);
    EXPECT_TRUE(logged(why));
  }
};

TEST_F(DamagedTest, HeaderDescribingNoUsableCircleRefusesReadsAndStores) {
  struct Case {
    uint16_t sectors;
    const char* logged;
  } cases[] = {{0, "krvnmsg.sys: 0 sectors is none"},
               {65, "krvnmsg.sys: 65 sectors run past its end"},
               {60000, "krvnmsg.sys: 60000 sectors run past its end"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sectors);
    MsgFileHeader h = msg_hdr;
    h.set_sector_count(c.sectors);
    set_header(host_files.msg, h);
    msg_find(1, 0);
    EXPECT_EQ(msgbuf.msgNo, 0u);
    expect_store_refused(c.logged);
  }
}

TEST_F(DamagedTest, WritePositionOutsideTheCircleRefusesTheStore) {
  for (auto pos : {std::pair<int, int>{64, 0}, {3, 128}}) {
    MsgFileHeader h = msg_hdr;
    h.set_write_sector(static_cast<uint16_t>(pos.first));
    h.set_write_offset(static_cast<uint16_t>(pos.second));
    set_header(host_files.msg, h);
    expect_store_refused("write position " + std::to_string(pos.first) + "/" +
                         std::to_string(pos.second) + " outside, not stored");
  }
}

TEST_F(DamagedTest, LocatorOutsideTheCircleFindsNothing) {
  msg_find(1, 64);
  EXPECT_EQ(msgbuf.msgNo, 0u);
  EXPECT_TRUE(logged("outside the 64 sectors"));
}

TEST_F(DamagedTest, CircleWithoutAStartByteEndsTheSearchAfterOneRound) {
  std::string junk(64 * 128, 'x');
  ASSERT_TRUE(write_exact_at(host_files.msg, 1024, junk.data(), junk.size()));
  ASSERT_TRUE(msg_position(10, 5));
  EXPECT_FALSE(msg_read());
  EXPECT_TRUE(logged("no message start in a full circle"));
  msg_find(3, 10);
  EXPECT_EQ(msgbuf.msgNo, 0u);
}

TEST_F(DamagedTest, FieldsWithoutANulEndAtTheNextStart) {
  // A text running into the next message, and then a value running round the whole circle.
  std::string m = bytes(
      "\xff"
      "4\0Mno end here\xff"
      "5\0AAl\0Mfine\0\xff"
      "6\0A");
  m += std::string(64 * 128 - m.size(), 'y');
  ASSERT_TRUE(write_exact_at(host_files.msg, 1024, m.data(), m.size()));
  ASSERT_TRUE(msg_position(0, 0));
  ASSERT_TRUE(msg_read());
  EXPECT_EQ(msgbuf.msgNo, 4u);
  EXPECT_STREQ(msgbuf.text, "no end here");
  ASSERT_TRUE(msg_read());
  EXPECT_EQ(msgbuf.msgNo, 5u);
  EXPECT_STREQ(msgbuf.text, "fine");
  ASSERT_TRUE(msg_read());
  EXPECT_EQ(msgbuf.msgNo, 6u);
  EXPECT_EQ(std::strlen(msgbuf.author), 19u);
  EXPECT_TRUE(logged("msg 4 has a field without NUL"));
  EXPECT_TRUE(logged("msg 6 has a field without NUL"));
}

TEST_F(DamagedTest, RoomListLengthOutOfRangeStaysInsideTheRecord) {
  for (uint16_t count : {0, 300}) {
    SCOPED_TRACE(count);
    make_base();
    RoomRecord next_before;
    ASSERT_TRUE(read_exact_at(host_files.room, (kChat + 1) * RoomRecord::kSize, next_before.data(),
                              RoomRecord::kSize));
    read_room(kChat);
    roombuf.set_msg_count(count);
    post(kChat, "a", "b");
    read_room(kChat);
    EXPECT_EQ(roombuf.msg_count(), 256);
    EXPECT_EQ(roombuf.msg(255).number, 1u);
    EXPECT_EQ(roomtab[kChat].newest(), 1u);
    RoomRecord next_after;
    ASSERT_TRUE(read_exact_at(host_files.room, (kChat + 1) * RoomRecord::kSize, next_after.data(),
                              RoomRecord::kSize));
    EXPECT_EQ(next_after.b, next_before.b);
    EXPECT_TRUE(logged("msg_count " + std::to_string(count) + " outside 1..256"));
  }
}

TEST_F(DamagedTest, FailedWriteEndsTheProgramAfterLoggingIt) {
  close_file(host_files.msg);
  host_files.msg = open_with_retries(kMsgFile, OpenMode::read);  // every write now fails
  clear_message(msgbuf);
  SETF(text, "short");
  EXPECT_EXIT(test::as_program([] { msg_store(); }), ::testing::ExitedWithCode(1), "");
  clear_message(msgbuf);
  SETF(text, std::string(300, 'l'));  // fills a sector before the final flush
  EXPECT_EXIT(test::as_program([] { msg_store(); }), ::testing::ExitedWithCode(1), "");
  std::vector<int> types;
  for (int slot = 0; slot < 512; ++slot) {
    NetLogRecord r;
    ASSERT_TRUE(read_exact_at(host_files.netlog, 2 + 69ull * slot, r.data(), 69));
    if (r.type()) types.push_back(r.type());
  }
  EXPECT_NE(std::find(types.begin(), types.end(), 34), types.end());  // "flush error"
  EXPECT_NE(std::find(types.begin(), types.end(), 35), types.end());  // "error writing message"
}

struct OneSectorBase : MsgBaseTest {
  void SetUp() override {
    msg_sectors = 1;
    make_base();
  }
};

TEST_F(OneSectorBase, MessageLargerThanTheCircleIsCutToFit) {
  read_room(kChat);
  clear_message(msgbuf);
  SETF(text, std::string(300, 'q'));
  MsgLoc at = store_in(kChat);
  EXPECT_TRUE(logged("cut to fit 1 sectors"));
  EXPECT_EQ(msg_hdr.oldest_msg(), 1u);
  msg_find(at.number, at.sector);
  ASSERT_EQ(msgbuf.msgNo, at.number);
  EXPECT_GT(std::strlen(msgbuf.text), 100u);
  msg_find(at.number + 7, 0);  // a circle of one sector is never left: the search still ends
  EXPECT_NE(msgbuf.msgNo, at.number + 7);
}

TEST_F(OneSectorBase, CutToFitCountsEveryFieldAtItsStoredLength) {
  // A long Q and X: a fit that under-counts them lets the text's NUL land on the start byte.
  read_room(kChat);
  for (const char* q : {"&L", "a distribution of19", "&l"}) {
    SCOPED_TRACE(q);
    clear_message(msgbuf);
    SETF(Q, q);
    SETF(X, "nineteen characters");
    SETF(text, std::string(300, 'q'));
    MsgLoc at = store_in(kChat);
    msg_find(at.number, at.sector);
    EXPECT_EQ(msgbuf.msgNo, at.number);
  }
}

}  // namespace
}  // namespace kvn::test
