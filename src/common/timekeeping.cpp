// Calendar conversions on the host's 4-year cycle, and timers on the time-of-day counter.
#include "common/timekeeping.h"

#include <cstdio>

#include "common/tables.h"
#include "platform/platform.h"

namespace kvn {

namespace {

// Days from the start of the cycle (1 January 1975) to the first day of each of its 48 months.
constexpr uint16_t kMonthStart[48] = {
    0,    31,   59,   90,   120,  151,  181,  212,  243,  273,  304,  334,   // 1975
    365,  396,  425,  456,  486,  517,  547,  578,  609,  639,  670,  700,   // 1976
    731,  762,  790,  821,  851,  882,  912,  943,  974,  1004, 1035, 1065,  // 1977
    1096, 1127, 1155, 1186, 1216, 1247, 1277, 1308, 1339, 1369, 1400, 1430,  // 1978
};

}  // namespace

const char* const month_names[13] = {"???", "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

uint32_t time_of_day() { return monotonic_tenths() % kTenthsPerDay; }

KVN_PER_BLOCK void start_timer_from(Timer& t, uint16_t tenths, uint32_t monotonic_now) {
  t.limit = tenths;
  t.start = monotonic_now % kTenthsPerDay;
}

KVN_PER_BLOCK void start_timer(Timer& t, uint16_t tenths) { start_timer_from(t, tenths, monotonic_tenths()); }

void start_timer_s(Timer& t, uint16_t seconds) {
  t.limit = seconds;
  t.start = time_of_day();
}

uint32_t time_left_at(const Timer& t, uint32_t now_tenths) {
  uint32_t elapsed = now_tenths - t.start;
  if (now_tenths < t.start) elapsed += kTenthsPerDay;
  return elapsed < t.limit ? t.limit - elapsed : 0;
}

uint32_t time_left_s_at(const Timer& t, uint32_t now_tenths) {
  uint32_t now_s = now_tenths / 10;
  uint32_t start_s = t.start / 10;
  uint32_t elapsed = now_s - start_s;
  if (now_s < start_s) elapsed += kTenthsPerDay / 10;
  return elapsed < t.limit ? t.limit - elapsed : 0;
}

uint32_t time_left(const Timer& t) { return time_left_at(t, time_of_day()); }
uint32_t time_left_s(const Timer& t) { return time_left_s_at(t, time_of_day()); }

// Sleeps the whole time in the kernel: the delay does not read input, so waking for it would only
// spin. A stop request (SIGTERM) still ends the sleep early.
void delay(uint32_t tenths) {
  if (tenths == 0) return;
  Timer t;
  start_timer(t, static_cast<uint16_t>(tenths > 65535 ? 65535 : tenths));
  while (uint32_t left = time_left(t)) {
    if (stop_requested()) return;
    sleep_tenths(left);
  }
}

DateTime now() {
  WallTime w = wall_clock();
  return DateTime{w.year - 1900, w.month, w.day, w.hour, w.minute, w.second};
}

// In 64 bits: a year or day from a peer's message can be any number, and the 16-bit day number
// it gives must come out of arithmetic that cannot overflow.
uint16_t day_number(int y, int m, int d) {
  long long years = static_cast<long long>(y) - 75;
  long long cycles = years / 4;
  long long index = ((years * 12 + m - 1) % 48 + 48) % 48;
  return static_cast<uint16_t>(cycles * 1461 + kMonthStart[index] + d);
}

void split_day_number(uint16_t n, int& y, int& m, int& d) {
  int k = static_cast<int>(n) - 1;
  if (k < 0) k = 0;
  y = (k / 1461) * 4 + 75;
  int r = k % 1461 + 1;
  int i = 0;
  while (i < 48 && kMonthStart[i] < r) ++i;
  d = r - kMonthStart[i - 1];
  y += (i - 1) / 12;
  m = (i - 1) % 12 + 1;
}

uint16_t time_code(int h, int m, int s) {
  return static_cast<uint16_t>((3600LL * h + 60LL * m + s) / 3);
}

void split_time_code(uint16_t t, int& h, int& m, int& s) {
  int total = t * 3;
  h = total / 3600;
  m = (total - h * 3600) / 60;
  s = total - h * 3600 - m * 60;
}

uint16_t today() {
  DateTime t = now();
  return day_number(t.year, t.month, t.day);
}

std::string format_date(uint16_t day) {
  if (day == 0) return "?\?-?\?\?-?\?";
  int y, m, d;
  split_day_number(day, y, m, d);
  char buf[32];
  snprintf(buf, sizeof buf, "%d-%.3s-%d", d, month_names[m], y);
  return buf;
}

std::string format_time(uint16_t code) {
  int h, m, s;
  split_time_code(code, h, m, s);
  char buf[16];
  snprintf(buf, sizeof buf, "%d:%02d", h, m);
  return buf;
}

int create_dated_file(std::string& directory) {
  WallTime w = wall_clock();
  for (int n = 0; n < 200; ++n) {
    char name[32];
    snprintf(name, sizeof name, "%04d%02d%02d.%03d", w.year, w.month, w.day, n);
    std::string path = make_path(directory, name);
    if (file_exists(path)) continue;
    int fd = open_with_retries(path, OpenMode::create_new);
    if (fd >= 0) {
      directory = path;
      return fd;
    }
  }
  return -1;
}

}  // namespace kvn
