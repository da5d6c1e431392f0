// Lending the line to the external ZMODEM program.
//
// The template comes from the host's configuration, so its conversions are parsed here and each
// one is checked against the value it would take before anything is formatted.
#include "common/host.h"
#include "transfer/zmodem.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "common/netconfig.h"
#include "common/netlog.h"
#include "common/tables.h"
#include "common/timekeeping.h"
#include "platform/platform.h"
#include "serial/driver.h"
#include "serial/line.h"
#include "transfer/xmodem.h"

namespace kvn {

namespace {

constexpr int kValues = 2;          // 1: the port number, 2: the file name
constexpr int kMaxFieldWidth = 128; // a filled command line is short; wider fields are refused
constexpr uint8_t kBackspace = 0x08;

struct Conversion {
  int position = 0;     // 1 or 2 when written as %n$
  std::string flags;    // "-+ #0"
  int width = -1;
  int precision = -1;
  char length = 0;      // 'h' or 'l' for the port
  char type = 0;
};

bool is_int_type(char c) {
  return c == 'd' || c == 'i' || c == 'u' || c == 'x' || c == 'X' || c == 'o';
}

bool read_number(const std::string& s, size_t& i, int& out) {
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
  long v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    v = v * 10 + (s[i] - '0');
    if (v > kMaxFieldWidth) return false;
    ++i;
  }
  out = static_cast<int>(v);
  return true;
}

// Parses the conversion after the '%' at s[i - 1]; i ends after it.
bool parse_conversion(const std::string& s, size_t& i, Conversion& c, std::string& error) {
  size_t digits_at = i;
  int n = 0;
  if (read_number(s, i, n) && i < s.size() && s[i] == '$') {
    if (n < 1 || n > kValues) {
      error = "template asks for value " + std::to_string(n);
      return false;
    }
    c.position = n;
    ++i;
  } else {
    i = digits_at;
  }
  while (i < s.size() && std::string("-+ #0").find(s[i]) != std::string::npos) c.flags += s[i++];
  if (i < s.size() && s[i] == '*') {
    error = "template width from a value";
    return false;
  }
  if (i < s.size() && s[i] >= '0' && s[i] <= '9' && !read_number(s, i, c.width)) {
    error = "template field too wide";
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    c.precision = 0;
    if (i < s.size() && s[i] == '*') {
      error = "template precision from a value";
      return false;
    }
    if (i < s.size() && s[i] >= '0' && s[i] <= '9' && !read_number(s, i, c.precision)) {
      error = "template precision too large";
      return false;
    }
  }
  if (i < s.size() && (s[i] == 'h' || s[i] == 'l')) c.length = s[i++];
  if (i >= s.size()) {
    error = "template ends inside a conversion";
    return false;
  }
  c.type = s[i++];
  if (!is_int_type(c.type) && c.type != 's') {
    error = std::string("template conversion %") + c.type + " unknown";
    return false;
  }
  if (c.type == 's' && c.length) {
    error = "template conversion %ls unknown";
    return false;
  }
  return true;
}

// The conversion rebuilt from its checked parts, so the format handed to snprintf is ours.
std::string format_value(const Conversion& c, int port, const std::string& name) {
  std::string spec = "%" + c.flags;
  if (c.width >= 0) spec += std::to_string(c.width);
  if (c.precision >= 0) spec += "." + std::to_string(c.precision);
  std::string format = spec + (c.type == 's' ? 's' : c.type);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = c.type == 's' ? snprintf(nullptr, 0, format.c_str(), name.c_str())
                        : snprintf(nullptr, 0, format.c_str(), port);
  if (n < 0) return std::string();
  std::string out(static_cast<size_t>(n) + 1, '\0');
  if (c.type == 's') {
    snprintf(&out[0], out.size(), format.c_str(), name.c_str());
  } else {
    snprintf(&out[0], out.size(), format.c_str(), port);
  }
#pragma GCC diagnostic pop
  out.resize(static_cast<size_t>(n));
  return out;
}

std::vector<std::string> split_words(const std::string& tmpl) {
  std::vector<std::string> words;
  std::string word;
  for (char ch : tmpl) {
    if (ch == ' ' || ch == '\t') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += ch;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

struct FillState {
  int next_plain = 1;  // value the next conversion without a position takes
  bool positional = false;
  bool plain = false;
};

bool fill_word(const std::string& w, int port, const std::string& name, FillState& st,
               std::string& out, std::string& error) {
  for (size_t i = 0; i < w.size();) {
    char ch = w[i++];
    if (ch != '%') {
      out += ch;
      continue;
    }
    if (i < w.size() && w[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Conversion c;
    if (!parse_conversion(w, i, c, error)) return false;
    int value = c.position;
    if (value) {
      st.positional = true;
    } else {
      st.plain = true;
      value = st.next_plain++;
    }
    if (st.positional && st.plain) {
      error = "template mixes %n$ and plain conversions";
      return false;
    }
    if (value > kValues) {
      error = "template has more than two conversions";
      return false;
    }
    bool wants_int = value == 1;
    if (wants_int != is_int_type(c.type)) {
      error = wants_int ? "template gives the port to %s" : "template gives the name to a number";
      return false;
    }
    out += format_value(c, port, name);
  }
  return true;
}

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Runs the program on the lent line; its exit code, or -1 when it could not be started.
int run_external(Transfer& t, const std::string& tmpl, const std::string& name, const std::string& cwd) {
  std::vector<std::string> words;
  std::string error;
  Host& host = t.host;
  if (!fill_template(tmpl, t.line.port + 1, name, words, error)) {
    netlog_event(host, as_notice(kEvText), "%s", error.c_str());
    return -1;
  }
  std::vector<std::string> argv;
  argv.push_back(host.dsz_record.text());
  argv.insert(argv.end(), words.begin(), words.end());
  int line = com_line_fd(t.line);
  // A line that is no plain descriptor (a telnet or TLS call of the virtual modem) cannot be
  // lent; the program would talk to the console instead.
  if (line < 0) return -1;
  int r = run_program(argv, line, cwd);
  // The child shares the line's open file description and was given it blocking; the driver
  // must never block on it again.
  if (line >= 0) set_nonblocking(line);
  return r;
}

// After a failed run the other side's program may still be talking, and would take the block
// transfer that comes next for its own: once a byte shows it is there, cancel it (the ZMODEM
// abort, five CANs or more) and let the line fall quiet. The cancel waits for a lull, since a
// program clears its input after it has written its opening; what the cancelled program still had
// on its way is drained. A side that is clearing sends only CANs and backspaces, which never draw
// a cancel back; an invitation to a block transfer means the other side is done clearing and
// waits for us.
void clear_line_after_failure(Transfer& t) {
  constexpr int kQuietSeconds = 2, kLimitSeconds = 60;
  constexpr int kLullTenths = 5;
  Timer limit;
  start_timer_s(limit, kLimitSeconds);
  bool cancelled = false;
  while (time_left_s(limit)) {
    int c = com_getc_timed(t.line, kQuietSeconds);
    if (c < 0) return;
    if (cancelled || c == kCan || c == kBackspace) continue;
    if (c == kCrcInvite || c == kNak) return;
    do {
      delay(kLullTenths);
      while (com_char_ready(t.line)) com_getc(t.line);
    } while (com_char_ready(t.line));
    for (int i = 0; i < 10; ++i) com_putc(t.line, kCan);
    for (int i = 0; i < 10; ++i) com_putc(t.line, kBackspace);
    cancelled = true;
  }
}

// The one regular file the program left in `work`, moved to `full` unless something stands there.
bool place_received(Host& host, const std::string& work, const std::string& full, const std::string& name) {
  std::vector<std::string> entries;
  if (!list_directory(work, entries) || entries.size() != 1 ||
      !path_info(work + "/" + entries[0], false).regular) {
    netlog_event(host, as_notice(kEvText), "Zmodem rcv for %s: %zu files came", name.c_str(),
                 entries.size());
    return false;
  }
  if (!move_file(work + "/" + entries[0], full, false)) {
    netlog_event(host, as_notice(kEvText), "Zmodem rcv for %s: can't move it into place (%d)",
                 name.c_str(), errno);
    return false;
  }
  return true;
}

// Whether the program left one regular file of exactly `size` bytes in `work`. ZMODEM writes only
// data whose check passed, in order, so that size is all of the file.
bool came_whole(const std::string& work, long long size) {
  std::vector<std::string> entries;
  if (!list_directory(work, entries) || entries.size() != 1) return false;
  PathInfo info = path_info(work + "/" + entries[0], false);
  return info.regular && info.size == size;
}

}  // namespace

bool fill_template(const std::string& tmpl, int port, const std::string& name,
                   std::vector<std::string>& words, std::string& error) {
  words.clear();
  FillState st;
  for (const std::string& w : split_words(tmpl)) {
    std::string out;
    if (!fill_word(w, port, name, st, out, error)) {
      words.clear();
      return false;
    }
    words.push_back(out);
  }
  return true;
}

int zm_receive(Transfer& t, const std::string& name, long long whole_size) {
  Host& host = t.host;
  // The program names what it receives after the sender's header, so it runs in a new empty
  // directory beside the file, and the one file it leaves there is moved to the name we chose.
  std::error_code ec;
  std::string full = std::filesystem::absolute(name, ec).lexically_normal().string();
  if (ec) full = name;
  std::string work;
  if (!make_unique_directory(directory_of(full) + "/" + kZmWorkPrefix, work)) {
    netlog_event(host, as_notice(kEvText), "Zmodem rcv for %s failed %d", name.c_str(), -1);
    clear_line_after_failure(t);
    return 0;
  }
  com_deinit(t.line);
  int r = run_external(t, host.modcfg.receive_template(), full, work);
  com_init(t.line);
  bool whole = r == 0 || (r > 0 && whole_size >= 0 && came_whole(work, whole_size));
  bool placed = whole && place_received(host, work, full, name);
  remove_tree(work);
  if (r != 0) {
    netlog_event(host, as_notice(kEvText), "Zmodem rcv for %s failed %d", name.c_str(), r);
    if (placed) {
      netlog_event(host, as_notice(kEvText), "Zmodem rcv for %s: all %lld bytes came, kept", name.c_str(),
                   whole_size);
    }
    clear_line_after_failure(t);
  }
  return placed;
}

int zm_send(Transfer& t, const std::string& name) {
  Host& host = t.host;
  com_deinit(t.line);
  int r = run_external(t, host.modcfg.send_template(), name, std::string());
  com_init(t.line);
  if (r != 0) {
    netlog_event(host, as_notice(kEvText), "Zmodem send for %s failed %d", name.c_str(), r);
    clear_line_after_failure(t);
  }
  return r == 0;
}

}  // namespace kvn
