// Reading netconfg.inp.
#include "common/host.h"
#include "common/netconfig.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/hostfiles.h"
#include "common/netlog.h"
#include "common/tables.h"
#include "common/text.h"
#include "platform/platform.h"

namespace kvn {


const char* const speed_table[kSpeedCount] = {"30",   "120",  "240",  "480",  "720",  "960",
                                              "1200", "1440", "1680", "1920", "2880", "3840"};

namespace {

constexpr int kPieceLength = 79;
constexpr size_t kMaxKeyword = 40;


NetconfigReading& reading(Host& host) { return host.netconfig_reading; }

void note(Host& host, const std::string& text, bool ends_reading = false) {
  if (reading(host).problems) reading(host).problems->push_back({reading(host).line, text, ends_reading});
}

// A word from the file as an error text shows it: the start of it, when it is long.
std::string shown(const char* word) {
  std::string w = word ? word : "";
  return w.size() > 24 ? w.substr(0, 21) + "..." : w;
}

const char* const kNumeric[] = {"#reset-pause", "#init-pause",     "#char-pause",
                                "#comport",     "#maxlogrec",      "#debug",
                                "#modem-max-baud", "#autobaud",    "#lock-dte",
                                "#route-bounce-days", "#space-reserve", "#transit-limit",
                                "#transit-total", "#transit-unknown"};
const char* const kStrings[] = {"#modem-reset",  "#modem-ring",  "#modem-init", "#modem-answer",
                                "#dial-prefix",  "#dial-suffix", "#result"};
const char* const kDebugWords[] = {"communication", "transmit_command", "message_count", "xymodem"};
const char* const kResultTypes[] = {"no-dialtone", "no-carrier", "busy", "connect"};
const long kConnectSpeeds[] = {300, 1200, 2400, 4800, 7200, 9600, 12000, 14400, 19200, 38400};

template <size_t N>
constexpr int count_of(const char* const (&)[N]) {
  return static_cast<int>(N);
}

// The decimal value of the leading digits (as the host's own reader takes it).
long leading_value(const char* s) { return s ? std::strtol(s, nullptr, 10) : 0; }

void config_error_end(Host& host) {
  if (host.netconfig_hooks.on_config_error) {
    host.netconfig_hooks.on_config_error();
    return;
  }
  normal_end(0);
}

std::string where(Host& host) { return reading(host).name + " line " + std::to_string(reading(host).line); }

// A settings error as the net log records it, with the file and line it is on ("Invalid cmd
// \"#bogus\" in net/netconfg.inp line 3!"). Ending the line is the console's business: the
// record holds no line end.
void config_error(Host& host, const std::string& text, bool ends_reading) {
  if (reading(host).problems) {
    note(host, text, ends_reading);
    return;
  }
  if (host.netconfig_hooks.log_errors) netlog_event(host, as_notice(kEvText), "%s", text.c_str());
}
void config_error(Host& host, const char* what, const std::string& word, bool ends_reading) {
  config_error(host, std::string(what) + " \"" + shown(word.c_str()) + "\" in " + where(host) + "!", ends_reading);
}

char* string_field(Host& host, int index) {
  switch (index) {
    case 1: return host.netconfig.modem_reset;
    case 2: return host.netconfig.modem_ring;
    case 3: return host.netconfig.modem_init;
    case 4: return host.netconfig.modem_answer;
    case 5: return host.netconfig.dial_prefix;
    case 6: return host.netconfig.dial_suffix;
  }
  return nullptr;
}

// The check runs on the full 32-bit value; the stored speed is held below the 16-bit limit so
// that a setting such as 1000000 cannot wrap into a small or negative speed.
bool set_max_speed(Host& host, const char* arg) {
  // A word is no speed: refused like a misspelt keyword rather than read as 0, which would crash.
  const char* p = arg ? arg : "";
  while (*p == ' ') ++p;
  if (!is_digit(static_cast<unsigned char>(*p)) && !((*p == '-' || *p == '+') && is_digit(static_cast<unsigned char>(p[1])))) {
    config_error(host, "Invalid #modem-max-baud", p, true);
    return false;
  }
  long speed10 = leading_value(arg) / 10;
  host.netconfig.max_speed = static_cast<int16_t>(speed10 > INT16_MAX ? INT16_MAX : speed10);
  for (int i = kSpeedCount - 1; i >= 0; --i) {
    if (speed_table_value(i) <= speed10) return true;
  }
  if (reading(host).problems) {
    note(host, "#modem-max-baud below 300 bps: the networker crashes (code dddd)", true);
    return true;
  }
  crash(0xDDDD);
}

void set_debug(Host& host, const char* arg) {
  host.netconfig.debug = 0;
  const char* rest = arg ? arg : "";
  while (*rest) {
    char word[kConfigText * 2];
    rest = read_quoted(rest, word, sizeof word);
    if (!word[0]) continue;
    int k = match_keyword(word, kDebugWords, count_of(kDebugWords));
    if (k > 0) {
      host.netconfig.debug |= 1u << (k - 1);
    } else {
      config_error(host, "Invalid debug cmd", word, false);
    }
  }
}

// A ring size must fit the 16-bit setting, read signed or unsigned (-1 is 65535); any other value
// would wrap into some other ring. False for a value that does not fit.
bool set_maxlogrec(Host& host, const char* arg, long v) {
  if (v < INT16_MIN || v > UINT16_MAX) {
    config_error(host, "Invalid maxlogrec", arg ? arg : "", true);
    return false;
  }
  host.netconfig.maxlogrec = static_cast<int16_t>(static_cast<uint16_t>(v));
  return true;
}

// A size in kilobytes; a negative one or one beyond what the disk of any host holds is an error.
bool set_kilobytes(Host& host, int which, const char* arg, long v) {
  if (v < 0 || v > kMaxKilobytes) {
    config_error(host, "Invalid size", arg ? arg : "", true);
    return false;
  }
  host.netconfig.kilobytes[which] = static_cast<uint32_t>(v);
  host.netconfig.kilobytes_set |= static_cast<uint8_t>(1u << which);
  return true;
}

// False when the value is a settings error that ends the reading.
bool set_numeric(Host& host, int index, const char* arg) {
  long v = leading_value(arg);
  switch (index) {
    case 1: host.netconfig.reset_pause = static_cast<uint8_t>(v); break;
    case 2: host.netconfig.init_pause = static_cast<uint8_t>(v); break;
    case 3: host.netconfig.char_pause = static_cast<uint8_t>(v); break;
    case 4: host.netconfig.comport = static_cast<uint8_t>(v); break;
    case 5: return set_maxlogrec(host, arg, v);
    case 6: set_debug(host, arg); break;
    case 7: return set_max_speed(host, arg);
    case 8: host.netconfig.modem_flags = static_cast<uint8_t>(v ? host.netconfig.modem_flags | 1 : host.netconfig.modem_flags & ~1); break;
    case 9: host.netconfig.modem_flags = static_cast<uint8_t>(v ? host.netconfig.modem_flags | 2 : host.netconfig.modem_flags & ~2); break;
    case 10: host.netconfig.route_bounce_days = static_cast<uint16_t>(v < 0 ? 0 : v > UINT16_MAX ? UINT16_MAX : v); break;
    case 11: case 12: case 13: case 14: return set_kilobytes(host, index - 11, arg, v);
  }
  return true;
}

// Returns false when the line ends the reading (an error that exits).
bool set_result(Host& host, const char* arg) {
  std::string a = arg ? arg : "";
  size_t space = a.find(' ');
  std::string type = a.substr(0, space);
  std::string rest = space == std::string::npos ? std::string() : a.substr(space + 1);
  int kind = type.size() < kMaxKeyword ? match_keyword(type.c_str(), kResultTypes, 4) : kNotFound;
  if (kind <= 0) {
    config_error(host, "Invalid result type", type, true);
    return false;
  }
  char text[kConfigText];
  read_quoted(rest.c_str(), text, sizeof text);
  int16_t code = static_cast<int16_t>(kind);
  if (kind == 4) {
    long speed = std::strtol(rest.c_str(), nullptr, 10);
    bool ok = false;
    for (long s : kConnectSpeeds) ok = ok || s == speed;
    if (!ok) {
      config_error(host, "Invalid baud rate " + std::to_string(speed) + " in CONNECT, " + where(host) + "!", true);
      return false;
    }
    code = static_cast<int16_t>(speed / 10);
  }
  for (int i = 0; i < kResultEntries; ++i) {
    ResultEntry& e = host.netconfig.results[i];
    if (e.text[0]) continue;
    copy_cstr(e.text, sizeof e.text, text);
    e.code = code;
    if (kind == kResultNoCarrier) host.netconfig.no_carrier_index = i;
    return true;
  }
  config_error(host, "Too many #result, " + where(host) + "!", true);
  return false;
}

// One piece of the file; false when it ended the reading.
bool has_closing_quote(const char* open) {
  for (const char* p = open + 1; *p; ++p) {
    if (*p == '\\' || *p == '^') {
      if (!p[1]) return false;
      ++p;
    } else if (*p == '"') {
      return true;
    }
  }
  return false;
}

// What the check says about a quoted text beyond what the reading does with it.
void look_at_quoted(Host& host, const char* arg, const char* setting) {
  const char* open = std::strchr(arg, '"');
  if (!open) {
    note(host, std::string(setting) + " has no quoted text: the setting is empty");
    return;
  }
  if (!has_closing_quote(open)) {
    note(host, std::string(setting) + ": no closing quote, the text runs to the end of the line");
  }
  char text[kConfigText * 4];
  read_quoted(arg, text, sizeof text);
  if (std::strlen(text) >= static_cast<size_t>(kConfigText)) {
    note(host, std::string(setting) + ": the text is longer than " + std::to_string(kConfigText - 1) +
         " characters and is cut");
  }
}

bool is_number(const char* arg) {
  const char* p = arg ? arg : "";
  if (*p == '-' || *p == '+') ++p;
  return is_digit(static_cast<unsigned char>(*p));
}

void look_at_setting(Host& host, const char* keyword, int numeric, int string, const char* arg) {
  if (std::strchr(keyword, '\t')) {
    note(host, std::string("a tab after \"") + shown(std::string(keyword).substr(0, std::strcspn(keyword, "\t")).c_str()) +
         "\": the keyword ends there and its argument is not read (use a space)");
    return;
  }
  if (numeric > 0) {
    const char* name = kNumeric[numeric - 1];
    if (numeric == 6 || numeric == 7) return;  // #debug and #modem-max-baud say it themselves
    if (!is_number(arg)) {
      note(host, std::string(name) + (arg && *arg ? " \"" + shown(arg) + "\" is not a number" : " has no value") +
           ": taken as 0");
      return;
    }
    long v = leading_value(arg);
    if (numeric <= 4 && (v < 0 || v > 255)) {
      note(host, std::string(name) + " " + std::to_string(v) + " does not fit 0..255: taken as " +
           std::to_string(static_cast<uint8_t>(v)));
    }
    return;
  }
  if (string > 0 && string < 7) look_at_quoted(host, arg ? arg : "", kStrings[string - 1]);
  if (string == 7) {
    const char* q = arg ? std::strchr(arg, '"') : nullptr;
    if (!q) {
      note(host, "#result has no quoted text: the entry stays free and the next #result takes it");
    } else {
      look_at_quoted(host, q, "#result");
    }
  }
}

// One piece of the file; false when it ended the reading.
bool handle_piece(Host& host, char* piece) {
  if (piece[0] != '#') return true;
  if (char* lf = std::strchr(piece, '\n')) *lf = '\0';
  char* arg = std::strchr(piece, ' ');
  if (arg) *arg++ = '\0';
  int k = match_keyword(piece, kNumeric, count_of(kNumeric));
  int ks = k > 0 ? kNotFound : match_keyword(piece, kStrings, count_of(kStrings));
  if (reading(host).problems) look_at_setting(host, piece, k, ks, arg);
  if (k > 0) return set_numeric(host, k, arg);
  k = ks;
  if (k <= 0) {
    if (reading(host).problems && k == kAmbiguous) {
      note(host, "Invalid cmd \"" + shown(piece) + "\" in " + where(host) +
           "! (ambiguous: several keywords start so)", true);
      return false;
    }
    config_error(host, "Invalid cmd", piece, true);
    return false;
  }
  if (k == 7) return set_result(host, arg);
  read_quoted(arg ? arg : "", string_field(host, k), kConfigText);
  return true;
}

// What the check says about a line the reading skips: bytes that are not text, and what reads
// like a setting but is not one.
void look_at_comment(Host& host, const std::string& raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 && c != '\t' && c != '\r' && c != '\n') {
      note(host, "not text (control bytes): ignored");
      return;
    }
  }
  size_t first = raw.find_first_not_of(" \t");
  if (first == std::string::npos) return;
  if (raw[first] == '#') {
    note(host, "starts with a blank: read as a comment, not as a setting");
    return;
  }
  std::string word = "#" + raw.substr(first, raw.find_first_of(" \t\r\n", first) - first);
  if (word.size() > 3 && (match_keyword(word.c_str(), kNumeric, count_of(kNumeric)) > 0 ||
                          match_keyword(word.c_str(), kStrings, count_of(kStrings)) > 0)) {
    note(host, "\"" + shown(word.c_str() + 1) + "\" without '#' before it: read as a comment");
  }
}

void finish(Host& host) {
  if (host.netconfig.maxlogrec == 0) host.netconfig.maxlogrec = 512;
  if (host.netconfig.route_bounce_days == 0) host.netconfig.route_bounce_days = kRouteBounceDays;
}

}  // namespace

int speed_table_value(int index) { return std::atoi(speed_table[index]); }

uint64_t configured_bytes(Host& host, SizeSetting which) {
  static const uint32_t kDefaults[kSizeSettings] = {1024, 1024, 8192, 256};
  int i = static_cast<int>(which);
  uint32_t kb = (host.netconfig.kilobytes_set >> i) & 1 ? host.netconfig.kilobytes[i] : kDefaults[i];
  return static_cast<uint64_t>(kb) * 1024;
}

unsigned netlog_slots(Host& host) {
  uint16_t n = static_cast<uint16_t>(host.netconfig.maxlogrec);
  return n ? n : 512;
}

void netconfig_reset(Host& host) { host.netconfig = NetConfig{}; }

void set_netconfig_hooks(Host& host, const NetconfigHooks& h) { host.netconfig_hooks = h; }

const char* read_quoted(const char* text, char* dest, size_t size) {
  size_t n = 0;
  auto put = [&](char c) {
    if (n + 1 < size) dest[n++] = c;
  };
  const char* p = std::strchr(text, '"');
  if (!p) {
    dest[0] = '\0';
    return text + std::strlen(text);
  }
  ++p;
  while (*p && *p != '"') {
    char c = *p++;
    if (c == '\\') {
      if (!*p) break;
      char e = *p++;
      switch (e) {
        case 'r': case 'R': put('\r'); break;
        case 'n': case 'N': put('\n'); break;
        case 'f': case 'F': put('\f'); break;
        case 'g': case 'G': put('\a'); break;
        case 'b': case 'B': put('\b'); break;
        case '^': case '\\': case '"': put(e); break;
        default: break;
      }
    } else if (c == '^') {
      if (!*p) break;
      int e = std::toupper(static_cast<unsigned char>(*p++));
      if (e >= 64 && e <= 90) put(static_cast<char>(e - 64));
    } else {
      put(c);
    }
  }
  dest[n] = '\0';
  if (*p == '"') ++p;
  return p;
}

namespace {

// Returns false when a line ended the reading (never in the check, which reads on).
bool read_pieces(Host& host, const std::string& text) {
  size_t pos = 0;
  reading(host).line = 1;
  bool line_is_setting = false;
  bool first_piece = true;
  int settings = 0;
  while (pos < text.size()) {
    // A piece is one line, or the first 79 characters of a longer one (as fgets of 80 bytes reads).
    size_t lf = text.find('\n', pos);
    size_t end = lf == std::string::npos ? text.size() : lf + 1;
    if (end - pos > kPieceLength) end = pos + kPieceLength;
    std::string piece = text.substr(pos, end - pos);
    bool line_ends = end == lf + 1 || end == text.size();
    pos = end;
    if (reading(host).problems) {
      if (piece.find('\0') != std::string::npos && piece[0] == '#') {
        note(host, "a NUL byte: the rest of the line is not read");
      }
      if (first_piece) {
        line_is_setting = piece[0] == '#';
        if (!line_is_setting) look_at_comment(host, piece);
      } else if (piece[0] == '#') {
        note(host, "longer than 79 characters: what follows character 79 is read as a setting of its own");
      } else if (line_is_setting) {
        note(host, "longer than 79 characters: the rest of the line is not read");
        line_is_setting = false;
      }
    }
    if (piece[0] == '#') ++settings;
    // An embedded NUL ends the piece as it would a C string.
    piece.resize(std::strlen(piece.c_str()));
    bool go_on = handle_piece(host, &piece[0]);
    if (!go_on && !reading(host).problems) return false;
    first_piece = line_ends;
    if (line_ends) ++reading(host).line;
  }
  if (reading(host).problems) {
    reading(host).line = 0;
    if (settings == 0) {
      note(host, "no settings at all: no modem command, no result word", true);
    } else {
      bool connect = false;
      for (const auto& r : host.netconfig.results) connect = connect || (r.text[0] && r.code > 3);
      if (!connect) note(host, "no \"#result connect\" line: no connection is ever recognised", true);
    }
  }
  return true;
}

}  // namespace

void parse_netconfig(Host& host, const std::string& text, const std::string& name) {
  reading(host) = NetconfigReading{};
  reading(host).name = name;
  bool whole = read_pieces(host, text);
  reading(host) = NetconfigReading{};
  if (!whole) {
    config_error_end(host);
    return;
  }
  finish(host);
}

void parse_netconfig_quietly(Host& host, const std::string& text) {
  reading(host) = NetconfigReading{};
  reading(host).name = "netconfg.inp";
  std::vector<NetconfigProblem> ignored;
  // The check's reading takes the settings the same way and neither logs nor ends anything.
  reading(host).problems = &ignored;
  read_pieces(host, text);
  reading(host) = NetconfigReading{};
  finish(host);
}

std::vector<NetconfigProblem> check_netconfig(Host& host, const std::string& text, const std::string& name) {
  NetConfig kept = host.netconfig;
  netconfig_reset(host);
  std::vector<NetconfigProblem> problems;
  reading(host) = NetconfigReading{};
  reading(host).name = name;
  reading(host).problems = &problems;
  read_pieces(host, text);
  reading(host) = NetconfigReading{};
  host.netconfig = kept;
  return problems;
}

void read_netconfig(Host& host) {
  netconfig_reset(host);
  std::string path = net_path(host, "netconfg.inp");
  std::vector<uint8_t> bytes;
  if (!read_whole_file(path, bytes)) {
    throw ProgramEnd(EndReason::host_file_missing, 1, 0, "Need " + path + "!\n");
  }
  parse_netconfig(host, std::string(bytes.begin(), bytes.end()), path);
}

}  // namespace kvn
