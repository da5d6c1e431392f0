/*
 * Tests how calllog_event writes to the ring of 28-byte entries in the call log file. The fixture
 * makes a host with three slots under a fake clock; the tests set the index word at the start of
 * the file, log events and read the raw bytes back. They cover wrapping, a disabled log, an index
 * out of range, a lock held elsewhere and two crash codes.
 */
#include <gtest/gtest.h>
#include <cstring>

#include "common/host.h"
#include "common/calllog.h"
#include "common/host_fixture.h"
#include "common/timekeeping.h"
#include "platform/platform.h"

namespace kvn {
namespace {

class CallLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_clock_enable({2026, 12, 23, 14, 7, 30, 0});
    test::HostSpec s;
    s.calllog = true;
    s.calllog_slots = 3;
    test::make_host(s);
    // Replaces the blank file from make_host: 6 header bytes and three slots, 90 bytes in all. The
    // marks in bytes 2 and 5 would show a write that runs past the index word.
    std::string file(6 + 28 * 3, '\0');
    file[2] = 'h';  // bytes 2-5 are the host's
    file[5] = 'k';
    test::write_file(kCallLogFile, file);
    default_host().files.calllog = open_with_retries(kCallLogFile, OpenMode::update);
  }
  void TearDown() override {
    close_file(default_host().files.calllog);
    fake_clock_disable();
  }
  void set_index(uint16_t i) {
    uint8_t b[2];
    put16(b, i);
    write_exact_at(default_host().files.calllog, 0, b, 2);
  }
  std::string file() { return test::read_file(kCallLogFile); }
  CallLogEntry entry(int slot) {
    CallLogEntry e;
    file().copy(reinterpret_cast<char*>(e.data()), 28, 6 + 28 * slot);
    return e;
  }
  test::ScratchDir dir;
};

TEST_F(CallLogTest, EntriesGoRoundTheRing) {
  set_index(2);
  // Index 2 is the last of the three slots, so this entry wraps the index to 0 and the next two
  // events take slots 0 and 1.
  calllog_event(default_host(), kCallTo, "Far Away Node With A Long Name");
  std::string f = file();
  EXPECT_EQ(test::log_index(f), 0);
  EXPECT_EQ(f.substr(2, 4), std::string("h\0\0k", 4));
  CallLogEntry e = entry(2);  // offset 62
  EXPECT_EQ(f[62], 23);
  // Code, year less 1900, month, day, hour, minute; the clock's 30 seconds leave no trace in the
  // last two bytes.
  const uint8_t when[] = {23, 126, 12, 23, 14, 7, 0, 0};
  EXPECT_EQ(std::memcmp(e.data(), when, 8), 0);
  EXPECT_EQ(e.text(), "Far Away Node With ");  // 19 characters and a NUL

  calllog_event(default_host(), kCallFrom, "Caller");
  calllog_event(default_host(), kCallEnded, "ignored");
  f = file();
  EXPECT_EQ(test::log_index(f), 2);
  EXPECT_EQ(entry(0).code(), 22);
  EXPECT_EQ(entry(0).text(), "Caller");
  EXPECT_EQ(entry(1).code(), 24);
  EXPECT_EQ(f.substr(6 + 28 + 8, 20), std::string(20, '\0'));
}

TEST_F(CallLogTest, DisabledWritesNothing) {
  default_host().cfg.set_flags(0);
  std::string before = file();
  calllog_event(default_host(), kCallTo, "x");
  EXPECT_EQ(file(), before);
}

TEST_F(CallLogTest, DamagedIndexStaysInsideTheRing) {
  set_index(40);
  // Index 40 is not taken modulo 3, which would give slot 1: the entry lands in slot 0 and the
  // index becomes 1.
  calllog_event(default_host(), kCallEnded, "");
  std::string f = file();
  EXPECT_EQ(f.size(), 6u + 28 * 3);
  EXPECT_EQ(entry(0).code(), 24);
  EXPECT_EQ(test::log_index(f), 1);
}

TEST_F(CallLogTest, HostHoldingTheLockIsWaitedForThenWrittenAnyway) {
  int host = open_with_retries(kCallLogFile, OpenMode::update);
  ASSERT_TRUE(lock_range(host, 0, 4));
  uint32_t before = monotonic_tenths();
  calllog_event(default_host(), kCallTo, "N");
  EXPECT_EQ(monotonic_tenths() - before, 100u);  // ten more tries a second apart
  EXPECT_EQ(entry(0).code(), 23);
  unlock_range(host, 0, 4);
  // Our own lock is gone again: the host can take the range at once.
  EXPECT_TRUE(lock_range(host, 0, 12));
  close_file(host);
}

TEST_F(CallLogTest, Crashes) {
  EXPECT_EXIT(test::as_program([] { calllog_event(default_host(), 17, "x"); }), ::testing::ExitedWithCode(0), "crash 402");
  close_file(default_host().files.calllog);
  EXPECT_EXIT(test::as_program([] { calllog_event(default_host(), kCallTo, "x"); }), ::testing::ExitedWithCode(0), "crash 400");
}

}  // namespace
}  // namespace kvn
