// Clocks: local wall time for what is written down, a monotonic count for what is waited on, and a
// fake of both for tests, whose waits advance it instead of sleeping.
#include "platform/platform.h"

#include <cerrno>
#include <ctime>

namespace kvn {

namespace {

struct FakeClock {
  bool active = false;
  bool wall_only = false;  // the dates are the fake's, the waits are real
  WallTime wall{};
  uint64_t elapsed_ms = 0;  // since the fake was enabled or last set
  uint64_t mono_ms = 0;
} fake;

int days_in_month(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The fake wall clock: the start value moved on by the elapsed fake time.
WallTime fake_wall_now() {
  WallTime t = fake.wall;
  uint64_t ms = fake.elapsed_ms + static_cast<uint64_t>(t.hundredths) * 10;
  uint64_t total_s = ms / 1000;
  t.hundredths = static_cast<int>((ms % 1000) / 10);
  uint64_t secs = static_cast<uint64_t>(t.hour) * 3600 + t.minute * 60 + t.second + total_s;
  uint64_t days = secs / 86400;
  secs %= 86400;
  t.hour = static_cast<int>(secs / 3600);
  t.minute = static_cast<int>(secs % 3600 / 60);
  t.second = static_cast<int>(secs % 60);
  while (days-- > 0) {
    if (++t.day > days_in_month(t.year, t.month)) {
      t.day = 1;
      if (++t.month > 12) {
        t.month = 1;
        ++t.year;
      }
    }
  }
  return t;
}

}  // namespace

WallTime wall_clock() {
  if (fake.active || fake.wall_only) return fake_wall_now();
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  return WallTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                  tm.tm_min,         tm.tm_sec,     static_cast<int>(ts.tv_nsec / 10000000)};
}

long long epoch_of_local(const WallTime& t) {
  struct tm tm {};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  tm.tm_isdst = -1;
  time_t s = mktime(&tm);
  return s == static_cast<time_t>(-1) ? -1 : static_cast<long long>(s);
}

long long epoch_now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long long>(ts.tv_sec);
}

// The coarse clock (the kernel's tick, a few milliseconds) is plenty for tenths and costs a load
// where the fine one reads the processor's counter: the waits of a block transfer read it several
// times a block.
KVN_PER_BLOCK uint32_t monotonic_tenths() {
  if (fake.active) return static_cast<uint32_t>(fake.mono_ms / 100);
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 10 + ts.tv_nsec / 100000000);
}

void sleep_tenths(uint32_t tenths) {
  if (fake.active) {
    fake_clock_advance_tenths(tenths);
    return;
  }
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  struct timespec until = now;
  until.tv_sec += tenths / 10;
  until.tv_nsec += static_cast<long>(tenths % 10) * 100000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    if (stop_requested()) return;
  }
}

void fake_clock_enable(const WallTime& start) {
  fake.active = true;
  fake.wall = start;
  fake.elapsed_ms = 0;
  fake.mono_ms = 1000000;  // arbitrary, well away from 0
}

void fake_wall_clock_enable(const WallTime& start) {
  fake_clock_enable(start);
  fake.active = false;
  fake.wall_only = true;
}

void fake_clock_disable() {
  fake.active = false;
  fake.wall_only = false;
}
bool fake_clock_active() { return fake.active; }

void fake_clock_advance_ms(uint64_t ms) {
  fake.elapsed_ms += ms;
  fake.mono_ms += ms;
}

void fake_clock_advance_tenths(uint32_t tenths) { fake_clock_advance_ms(uint64_t{tenths} * 100); }

}  // namespace kvn
