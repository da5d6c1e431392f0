// Dates, times and timers.
//
// Day numbers: unsigned 16-bit, day 1 = 1 January 1975, computed on a 4-year cycle whose second
// year is a leap year (exact for 1975-2099). Time codes: unsigned 16-bit, seconds since midnight / 3.
// Timers count tenths of a second of a time-of-day counter that wraps at midnight (864000); the
// counter runs on the monotonic clock, so waits survive clock changes while the midnight arithmetic
// of the host stays as it is. Years handed between these functions are counted from 1900.
//
// Owns: nothing.
#pragma once

#include <cstdint>
#include <string>

namespace kvn {

constexpr uint32_t kTenthsPerDay = 864000;

struct Timer {
  uint16_t limit = 0;  // tenths, or seconds for the _s operations
  uint32_t start = 0;  // time of day in tenths
};

struct DateTime {
  int year;  // since 1900
  int month, day, hour, minute, second;
};

uint32_t time_of_day();
void start_timer(Timer& t, uint16_t tenths);
// The same, from a monotonic_tenths() reading already taken.
void start_timer_from(Timer& t, uint16_t tenths, uint32_t monotonic_now);
uint32_t time_left(const Timer& t);
void start_timer_s(Timer& t, uint16_t seconds);
uint32_t time_left_s(const Timer& t);
// The same arithmetic against a given time of day (for tests of the midnight wrap).
uint32_t time_left_at(const Timer& t, uint32_t now);
uint32_t time_left_s_at(const Timer& t, uint32_t now);
void delay(uint32_t tenths);

DateTime now();
uint16_t day_number(int year1900, int month, int day);
void split_day_number(uint16_t n, int& year1900, int& month, int& day);
uint16_t time_code(int hour, int minute, int second);
void split_time_code(uint16_t t, int& hour, int& minute, int& second);
uint16_t today();  // day_number of now()
std::string format_date(uint16_t day);  // "23-Dec-126" ("??-???-??" for day 0)
std::string format_time(uint16_t code);  // "9:05"
extern const char* const month_names[13];

// Creates the first free "YYYYMMDD.NNN" (NNN 000-199) in `directory`; on success `directory` is
// replaced by the full path and the open descriptor is returned, else -1.
int create_dated_file(std::string& directory);

}  // namespace kvn
