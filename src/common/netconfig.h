// netconfg.inp, the network configuration text file in the net directory.
//
// Lines that start with '#' are settings: a keyword (any unambiguous prefix, case ignored), a space,
// and an argument: a number, or a quoted string with \r \n \f \g \b \^ \\ \" escapes and ^X control
// notation. Other lines are ignored; lines longer than 79 characters are read in 79-character pieces.
//
// Owns: netconfig, the record every setting lands in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvn {

struct Host;

constexpr int kResultEntries = 27;
constexpr int kConfigText = 42;

enum ResultType : int16_t { kResultNoDialtone = 1, kResultNoCarrier = 2, kResultBusy = 3 };

enum DebugFlag : uint32_t {
  kDebugCommunication = 1,
  kDebugTransmitCommand = 2,
  kDebugMessageCount = 4,
  kDebugXymodem = 8,
};

struct ResultEntry {
  int16_t code;             // 1-3, or a connect speed / 10
  char text[kConfigText];   // empty: the entry is free
};

// The sizes a sysop may set in kilobytes, in keyword order: the free space no receipt may use
// (#space-reserve, 1024 by default, so the table file and the duplicate table can always be
// written back), the transit mail held for one destination (#transit-limit, 1024) and in all
// (#transit-total, 8192), and both of those for a caller not in the node table
// (#transit-unknown, 256).
enum class SizeSetting : int { space_reserve, transit_limit, transit_total, transit_unknown };
constexpr int kSizeSettings = 4;
constexpr long kMaxKilobytes = 1L << 30;

struct NetConfig {
  char modem_reset[kConfigText];
  char modem_ring[kConfigText];
  char modem_init[kConfigText];
  char modem_answer[kConfigText];
  char dial_prefix[kConfigText];
  char dial_suffix[kConfigText];
  ResultEntry results[kResultEntries];
  uint8_t reset_pause, init_pause, char_pause;
  uint8_t comport;
  int16_t max_speed;  // bps / 10
  int16_t maxlogrec;
  uint8_t modem_flags;  // bit 0 autobaud (kept, unused), bit 1 lock-dte
  uint32_t debug;
  int no_carrier_index;  // last "no-carrier" entry read, for the dialler's time-out
  uint32_t kilobytes[kSizeSettings];  // by SizeSetting, where its bit of kilobytes_set is set
  uint8_t kilobytes_set;
  // Days a next hop may refuse a destination as unknown before its routed letters go back to
  // their authors ("#route-bounce-days"; 0 or not set: kRouteBounceDays).
  uint16_t route_bounce_days;
  bool lock_dte() const { return modem_flags & 2; }
};

constexpr uint16_t kRouteBounceDays = 7;

// The speed table, speed / 10 as text, indexes 0 (300 bps) to 11 (38400 bps).
constexpr int kSpeedCount = 12;
extern const char* const speed_table[kSpeedCount];
int speed_table_value(int index);  // the entry as a number

// A size setting in bytes: as netconfg.inp gives it, or its default.
uint64_t configured_bytes(Host& host, SizeSetting which);

// The number of net log records: "#maxlogrec" taken as an unsigned 16-bit count (a value
// written above 32767 means that many records, not a negative count), 512 when not set.
unsigned netlog_slots(Host& host);

void netconfig_reset(Host& host);

// Where a setting error would end the networker, what the log tools and the host kit do instead.
struct NetconfigHooks {
  bool log_errors = true;           // record the -40 events
  void (*on_config_error)() = nullptr;  // default: normal_end(0); a hook that returns reads on
};
void set_netconfig_hooks(Host& host, const NetconfigHooks& h);

struct NetconfigProblem;
// The reading in progress: which file and line, and, for the check, where its findings go (the
// check reads on after a line that would end the networker's reading, and logs nothing).
struct NetconfigReading {
  std::string name = "netconfg.inp";
  int line = 0;
  std::vector<NetconfigProblem>* problems = nullptr;
};

// Reads net_dir + "netconfg.inp"; missing: ends the run with "Need %s!\n" (host_file_missing).
void read_netconfig(Host& host);
// Reads settings from text already in memory (the same rules; for tests and the host kit). `name`
// is how settings errors call the file ("net/netconfg.inp").
void parse_netconfig(Host& host, const std::string& text, const std::string& name = "netconfg.inp");

// The settings of `text` as the networker would take them, with no event logged and no exit for a
// bad line (the reading stops there); for the tools that look at a configuration.
void parse_netconfig_quietly(Host& host, const std::string& text);

// The configuration check: every line the reading would refuse (ends_reading: the networker stops
// there) or ignore, or take otherwise than it reads (a word where a number belongs, a text without
// its closing quote, a setting without '#'), with its line number (0 for the file as a whole).
// Logs nothing and leaves the settings as they were.
struct NetconfigProblem {
  int line;
  std::string text;
  bool ends_reading;
};
std::vector<NetconfigProblem> check_netconfig(Host& host, const std::string& text,
                                              const std::string& name = "netconfg.inp");

// Copies the next quoted string, escapes decoded, into dest (at most size - 1 characters); returns
// the position after its closing quote.
const char* read_quoted(const char* text, char* dest, size_t size);

}  // namespace kvn
