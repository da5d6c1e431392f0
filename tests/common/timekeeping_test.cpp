/*
 * Checks the conversions between calendar dates, clock times and their compact stored numbers, the
 * timers that count down across midnight, and the naming of dated files. Conversions and timer
 * sums take their times as arguments; the tests that wait or name files switch on a fake clock and
 * must switch it off again.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/timekeeping.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace kvn {
namespace {

// Tenths of a second since midnight: 23:59:50 is 863900, and a whole day is 864000.
uint32_t tod(int h, int m, int s, int tenths = 0) { return h * 36000 + m * 600 + s * 10 + tenths; }

TEST(DayNumbers, KnownDays) {
  // Years count from 1900 and 1 January 1975 is day 1, so 29 February 1976 is 365 + 31 + 29 = 425.
  struct Case { int y, m, d; uint16_t n; } cases[] = {
      {75, 1, 1, 1}, {76, 2, 29, 425}, {76, 3, 1, 426}, {100, 1, 1, 9132},
      {78, 12, 31, 1461}, {79, 1, 1, 1462}, {126, 12, 23, 18985},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(day_number(c.y, c.m, c.d), c.n) << c.y << "-" << c.m << "-" << c.d;
    int y, m, d;
    split_day_number(c.n, y, m, d);
    EXPECT_EQ(y * 10000 + m * 100 + d, c.y * 10000 + c.m * 100 + c.d) << c.n;
  }
}

TEST(DayNumbers, EveryDayFrom1975To2099SplitsBack) {
  uint16_t expected = 1;
  for (int y = 75; y <= 199; ++y) {
    for (int m = 1; m <= 12; ++m) {
      static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
      // Division by four is enough here, because the only century year in the range, 2000, is a
      // leap year.
      int days = kDays[m - 1] + (m == 2 && y % 4 == 0 ? 1 : 0);
      for (int d = 1; d <= days; ++d, ++expected) {
        ASSERT_EQ(day_number(y, m, d), expected);
        int yy, mm, dd;
        split_day_number(expected, yy, mm, dd);
        ASSERT_EQ(yy * 10000 + mm * 100 + dd, y * 10000 + m * 100 + d);
      }
    }
  }
}

TEST(TimeCodes, TruncateToThreeSeconds) {
  EXPECT_EQ(time_code(23, 59, 59), 28799);
  EXPECT_EQ(time_code(0, 0, 2), 0);
  int h, m, s;
  split_time_code(28799, h, m, s);
  EXPECT_EQ(h * 10000 + m * 100 + s, 235957);
  split_time_code(time_code(12, 34, 56), h, m, s);
  // Second 56 is not a multiple of three and comes back as 54.
  EXPECT_EQ(h * 10000 + m * 100 + s, 123456 - 2);
}

TEST(Formats, DateAndTime) {
  EXPECT_EQ(format_date(9132), "1-Jan-100");
  EXPECT_EQ(format_date(0), "?\?-?\?\?-?\?");
  EXPECT_EQ(format_date(day_number(126, 12, 23)), "23-Dec-126");
  EXPECT_EQ(format_time(time_code(9, 5, 0)), "9:05");
}

TEST(Timers, AcrossMidnight) {
  Timer t;
  t.limit = 300;
  t.start = tod(23, 59, 50);
  // 100 tenths before midnight and 100 after make 200 elapsed, leaving 100 of the 300.
  EXPECT_EQ(time_left_at(t, tod(0, 0, 10)), 100u);
  EXPECT_EQ(time_left_at(t, tod(0, 0, 40)), 0u);  // elapsed equals the limit: expired
  EXPECT_EQ(time_left_at(t, tod(23, 59, 55)), 250u);
  Timer s;
  s.limit = 30;
  s.start = tod(23, 59, 50, 9);
  // The start's nine tenths are dropped: from second 50 to second 10 is 20 whole seconds, leaving
  // 10 of the 30.
  EXPECT_EQ(time_left_s_at(s, tod(0, 0, 10)), 10u);
  EXPECT_EQ(time_left_s_at(s, tod(0, 0, 20)), 0u);
}

TEST(Timers, DelayWithFakeClockAdvancesIt) {
  fake_clock_enable({2026, 12, 23, 10, 0, 0, 0});
  uint32_t before = time_of_day();
  // The fake clock moves forward by the delay.
  delay(35);
  EXPECT_EQ(time_of_day() - before, 35u);
  delay(0);
  EXPECT_EQ(time_of_day() - before, 35u);
  fake_clock_disable();
}

TEST(DatedFiles, TakesTheFirstFreeNumber) {
  test::ScratchDir dir;
  fake_clock_enable({2026, 3, 4, 10, 0, 0, 0});
  for (int n = 0; n < 5; ++n) test::write_file("2026030" "4.00" + std::to_string(n), "x");
  std::string path = "";
  // The string goes in as the directory, empty for the current one, and comes back as the path
  // created. Numbers 000 to 004 are taken, so 005 is used.
  int fd = create_dated_file(path);
  ASSERT_GE(fd, 0);
  close_file(fd);
  EXPECT_EQ(path, "20260304.005");
  std::string in_dir = "sub";
  mkdir("sub", 0777);
  fd = create_dated_file(in_dir);
  close_file(fd);
  EXPECT_EQ(in_dir, "sub/20260304.000");
  // Where no name can be made, every one of the 200 fails at once: no waiting between them.
  std::string nowhere(5000, 'd');
  uint32_t before = monotonic_tenths();
  EXPECT_EQ(create_dated_file(nowhere), -1);
  EXPECT_EQ(monotonic_tenths(), before);
  fake_clock_disable();
}

}  // namespace
}  // namespace kvn
