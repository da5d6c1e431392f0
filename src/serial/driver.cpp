// The driver gate: our own resident-driver emulation. fossil_call and fossil_block_call dispatch the
// driver function numbers to the back end of port DX; the com_* operations are built on the gate
// exactly as the networker expects a driver to behave, whatever the back end.
#include "common/host.h"
#include "serial/driver.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "common/hostfiles.h"
#include "common/netconfig.h"
#include "common/netlog.h"
#include "common/tables.h"
#include "common/timekeeping.h"
#include "platform/platform.h"
#include "serial/line.h"

namespace kvn {

namespace {

constexpr int kPorts = kDriverPorts;
constexpr uint16_t kDriverSignature = 0x1954;
constexpr int kSliceMs = 10;
constexpr int kTenthMs = 100;

std::unique_ptr<LineBackend> lines[kPorts];
std::string line_settings[kPorts];  // what each port was opened from, as the console shows it
bool vector_saved = false;
void (*speed_observer)(int port, long bps) = nullptr;

// The emulated UARTs: the standard first and second port's registers.
struct Uart8250 {
  uint16_t base;
  int port;
  uint8_t lcr = 0x03;
  uint16_t divisor = 12;  // 9600 bps
  bool divisor_written = false;
};
Uart8250 uarts[2] = {{0x3F8, 0}, {0x2F8, 1}};
constexpr long kUartClock = 115200;

// True, with the line hung up, once the caller has had its time.
bool answer_limit_reached(ComLine& line) {
  AnswerLimit& limit = line.limit;
  uint32_t now = monotonic_tenths();
  const char* why = now - limit.start >= limit.total_tenths  ? "no identification in time"
                    : now - limit.heard >= limit.silent_tenths ? "it said nothing"
                                                               : nullptr;
  if (!why) return false;
  limit.armed = false;
  if (limit.log) netlog_event(*limit.log, kEvText, "Caller dropped: %s", why);
  fossil_call(kFnDtr << 8, line.port);
  return true;
}
// Looked at in every poll of the line; the clock only while the bound is armed.
inline bool answer_limit_passed(ComLine& line) { return line.limit.armed && answer_limit_reached(line); }

LineBackend* line_of(uint16_t dx) { return dx < kPorts ? lines[dx].get() : nullptr; }

void give_speed(int port, LineBackend& l, long bps) {
  l.set_speed(bps);
  if (speed_observer) speed_observer(port, bps);
}

// Blocks in the time slice until the line has news, or `ms` pass, or one of its back ends' own
// clock (ringing, paced output) wants attention. Only the line's own ports are pumped: another
// port may be another call's.
// A wait of a whole tenth for the data line's input, with no other port to serve, is the line's
// own waiting read where it has one: one system call instead of a poll and a read.
// `began`, where given, is set to monotonic_tenths() as of the wait's start.
[[gnu::always_inline]] inline void line_wait(const ComLine& line, int ms, uint32_t* began = nullptr) {
  LineBackend* data = line_of(line.port);
  LineBackend* carrier = line.carrier == line.port ? nullptr : line_of(line.carrier);
  if (carrier == data) carrier = nullptr;
  if (data) {
    int next = data->pump();
    if (next >= 0 && next < ms) ms = next;
  }
  if (carrier) {
    int next = carrier->pump();
    if (next >= 0 && next < ms) ms = next;
  }
  uint32_t started = 0;
  if (data && !carrier && ms >= kTenthMs && !fake_clock_active() && data->wait_input(started)) {
    if (began) *began = started;
    return;
  }
  if (began) *began = monotonic_tenths();
  wait_events(ms);
}

long speed_of_code(uint8_t al) {
  static const long kCodes[8] = {19200, 38400, 300, 600, 1200, 2400, 4800, 9600};
  return kCodes[(al >> 5) & 7];
}

uint8_t driver_code(int speed10) {
  switch (speed10) {
    case 30: return 0x43;
    case 60: return 0x63;
    case 120: return 0x83;
    case 240: return 0xA3;
    case 480: return 0xC3;
    case 960: return 0xE3;
    case 1920: return 0x03;
    case 3840: return 0x23;
    default: return 0;
  }
}

uint16_t get_char_waiting(uint16_t port, LineBackend& l) {
  uint8_t c = 0;
  while (!(l.status() & kStatusCharReady) && (l.status() & kStatusCarrier)) {
    if (stop_requested()) break;
    line_wait(com_line(port), kSliceMs);
  }
  l.read(&c, 1);
  return c;
}

uint16_t pace_of(const LineBackend& l) {
  long bps = l.pace_bps();
  if (bps == kLineUnpaced) return kPaceUnlimited;
  if (bps <= 0) return kPaceUnknown;
  long speed10 = bps / 10;
  return static_cast<uint16_t>(speed10 < 1 ? 1 : speed10 >= kPaceUnlimited ? kPaceUnlimited - 1 : speed10);
}

uint16_t line_info_of(const LineBackend& l) {
  uint16_t info = l.line_info();
  const char* full_pause = getenv("KVN_BENCH_FULL_RECEIVE_PAUSE");
  if (full_pause && *full_pause && std::string(full_pause) != "0") info &= ~kLineOutputSeen;
  const char* no_stream = getenv("KVN_NO_STREAM");
  if (no_stream && *no_stream && std::string(no_stream) != "0") info &= ~kLineReliable;
  return info;
}

Uart8250* uart_at(uint16_t io_port, int& reg) {
  for (auto& u : uarts) {
    if (io_port >= u.base && io_port < u.base + 8) {
      reg = io_port - u.base;
      return &u;
    }
  }
  return nullptr;
}

[[noreturn]] void line_failure(int port, const std::string& setting, const std::string& why) {
  say_error("KVN_COM%d=\"%s\": %s\n", port + 1, setting.c_str(), why.c_str());
  normal_end(0);
}

void open_configured_line(Host& host, int port, LineFactory make_port_line) {
  std::string name = "KVN_COM" + std::to_string(port + 1);
  if (port >= kPorts) {
    say_error("#comport %d: the serial driver serves ports 0 to %d only\n", port, kPorts - 1);
    normal_end(0);
  }
  if (port < 0 || lines[port]) return;
  const char* env = getenv(name.c_str());
  std::string setting = env ? env : "tty:/dev/ttyS" + std::to_string(port);
  std::string error;
  lines[port] = make_port_line(setting, error);
  if (!lines[port]) line_failure(port, setting, env ? error : error + " (" + name + " unset)");
  lines[port]->log = &host;
  line_settings[port] = env ? setting : setting + " (" + name + " unset)";
}

}  // namespace

void serial_claim_console() {
  for (int port = 0; port < kPorts; ++port) {
    const char* env = getenv(("KVN_COM" + std::to_string(port + 1)).c_str());
    std::string error;
    if (env && std::string(env) == "stdio") claim_stdio_line(error);
  }
}

void serial_reset() {
  for (auto& l : lines) l.reset();
  for (auto& s : line_settings) s.clear();
  vector_saved = false;
  speed_observer = nullptr;
  uarts[0] = {0x3F8, 0};
  uarts[1] = {0x2F8, 1};
}

void serial_attach_fds(int port, int in_fd, int out_fd) {
  if (port < 0 || port >= kPorts) return;
  std::string error;
  lines[port] = make_fd_line(in_fd, out_fd, error);
}

void serial_attach_fd(int port, int fd) { serial_attach_fds(port, fd, fd); }

void serial_attach_line(int port, std::unique_ptr<LineBackend> line) {
  if (port >= 0 && port < kPorts) lines[port] = std::move(line);
}

long serial_port_speed(int port) {
  LineBackend* l = line_of(static_cast<uint16_t>(port));
  return l ? l->speed() : 0;
}

void serial_on_speed(void (*observer)(int port, long bps)) { speed_observer = observer; }

std::string serial_line_setting(int port) {
  return port >= 0 && port < kPorts ? line_settings[port] : std::string();
}

int serial_listen_port(int port) {
  LineBackend* l = line_of(static_cast<uint16_t>(port));
  return l ? l->listen_port() : 0;
}

// A DOS driver was configured when it was loaded; ours takes its configuration from the
// environment the first time the networker asks for its entry point.
ComLine host_line(const Host& host) {
  ComLine line = com_line(host.netconfig.comport);
  line.carrier = static_cast<uint16_t>(static_cast<int16_t>(host.cfg.carrier_port()));
  return line;
}

void fossil_save_vector(Host& host, LineFactory make_port_line) {
  if (vector_saved) return;
  vector_saved = true;
  open_configured_line(host, host.netconfig.comport, make_port_line);
  int16_t cp = static_cast<int16_t>(host.cfg.carrier_port());
  if (cp >= 0 && cp < kPorts) open_configured_line(host, cp, make_port_line);
}

uint16_t fossil_call(uint16_t ax, uint16_t dx) {
  LineBackend* l = line_of(dx);
  if (!l) return 0;
  uint8_t fn = ax >> 8, al = ax & 0xFF;
  switch (fn) {
    case kFnSetSpeed: {
      long bps = speed_of_code(al);
      give_speed(dx, *l, bps);
      if (dx < 2) uarts[dx].divisor = static_cast<uint16_t>(kUartClock / bps);
      return l->status();
    }
    case kFnGetChar: return get_char_waiting(dx, *l);
    case kFnStatus: return l->status();
    case kFnInit: l->init(); return kDriverSignature;
    case kFnDeinit: l->deinit(); return 0;
    case kFnDtr: l->set_dtr(al != 0); return 0;
    case kFnPurgeOutput: l->purge_output(); return 0;
    case kFnPutCharNoWait: {
      uint8_t c = al;
      return l->write(&c, 1) == 1 ? 1 : 0;
    }
    case kFnFlowControl: l->set_flow_control(al & 0x02); return 0;
    case kFnLineInfo: return line_info_of(*l);
    case kFnLinePace: return pace_of(*l);
    default: return 0;
  }
}

uint16_t fossil_block_call(uint16_t ax, uint16_t cx, uint8_t* buffer, uint16_t dx) {
  LineBackend* l = line_of(dx);
  if (!l || cx == 0) return 0;
  switch (ax >> 8) {
    case kFnReadBlock: return static_cast<uint16_t>(l->read(buffer, cx));
    case kFnWriteBlock: return static_cast<uint16_t>(l->write(buffer, cx));
    default: return 0;
  }
}

// ---- the emulated 8250 ----------------------------------------------------------------------------

uint8_t uart_in(uint16_t io_port) {
  int reg = 0;
  Uart8250* u = uart_at(io_port, reg);
  if (!u) return 0xFF;
  bool dlab = u->lcr & 0x80;
  if (reg == 3) return u->lcr;
  if (dlab && reg == 0) return u->divisor & 0xFF;
  if (dlab && reg == 1) return u->divisor >> 8;
  return 0;
}

// The divisor takes effect when the latch is closed again, as a real UART's rate does.
void uart_out(uint16_t io_port, uint8_t value) {
  int reg = 0;
  Uart8250* u = uart_at(io_port, reg);
  if (!u) return;
  bool dlab = u->lcr & 0x80;
  if (reg == 3) {
    u->lcr = value;
    if (dlab && !(value & 0x80) && u->divisor_written) {
      u->divisor_written = false;
      LineBackend* l = line_of(static_cast<uint16_t>(u->port));
      if (l && u->divisor) give_speed(u->port, *l, kUartClock / u->divisor);
    }
    return;
  }
  if (dlab && reg == 0) {
    u->divisor = static_cast<uint16_t>((u->divisor & 0xFF00) | value);
    u->divisor_written = true;
  } else if (dlab && reg == 1) {
    u->divisor = static_cast<uint16_t>((u->divisor & 0x00FF) | (value << 8));
    u->divisor_written = true;
  }
}

void uart_set_divisor(uint16_t line_control_port, uint16_t divisor_high_port, uint16_t divisor) {
  uart_out(line_control_port, uart_in(line_control_port) | 0x80);
  uart_out(divisor_high_port, static_cast<uint8_t>(divisor >> 8));
  uart_out(static_cast<uint16_t>(divisor_high_port - 1), static_cast<uint8_t>(divisor & 0xFF));
  uart_out(line_control_port, uart_in(line_control_port) & 0x7F);
}

// ---- operations on a line ------------------------------------------------------------------------

void com_init(ComLine& line) { fossil_call(kFnInit << 8, line.port); }
void com_deinit(ComLine& line) { fossil_call(kFnDeinit << 8, line.port); }
void com_lower_dtr(ComLine& line) {
  line.limit.armed = false;
  fossil_call(kFnDtr << 8, line.port);
}
KVN_PER_BLOCK void com_purge_output(ComLine& line) {
  if (LineBackend* l = line_of(line.port)) l->purge_output();
}
// The time of the last byte matters only while a caller's bound is armed: not reading the clock
// for every byte otherwise keeps it off the path of every block.
namespace {
void note_heard(ComLine& line) {
  if (line.limit.armed) line.limit.heard = monotonic_tenths();
}
}  // namespace

// The operations below go to the port's back end directly rather than through fossil_call's
// dispatch: they do what the driver functions do, and a block transfer makes several a block.
namespace {

uint16_t status_of(uint16_t port) {
  LineBackend* l = line_of(port);
  return l ? l->status() : 0;
}

// The carrier test on a status word of the carrier port just read: a carrier that reads as gone
// is looked at again a moment later before the call is given up; `word` is then that look's.
[[gnu::noinline]] bool carrier_confirmed(ComLine& line, uint16_t& word) {
  delay(5);
  word = status_of(line.carrier);
  return (word & kStatusCarrier) != 0;
}
bool carrier_holds(ComLine& line, uint16_t& carrier_status) {
  return (carrier_status & kStatusCarrier) || carrier_confirmed(line, carrier_status);
}

[[gnu::noinline]] bool carrier_slowly(ComLine& line) {
  if (answer_limit_passed(line)) return false;
  uint16_t s = status_of(line.carrier);
  return carrier_holds(line, s);
}

// com_carrier; in line the common case: no stop request, no bound armed, the carrier on the data
// port and there.
inline bool carrier_now(ComLine& line, LineBackend* data) {
  if (stop_requested()) return false;
  if (line.carrier == line.port && !line.limit.armed && data) {
    uint16_t s = data->status();
    return carrier_holds(line, s);
  }
  return carrier_slowly(line);
}

// One poll of a character wait, as com_carrier and then com_char_ready make it, in one status
// round where the data port tells the carrier too: false once the call is over; otherwise `data`
// is the data port's status word. `fresh`: `data` holds the data port's word read just now (after
// a wait), which the carrier test of the same port then uses instead of asking again. A wait
// follows a poll that shows no byte, and looks at the line itself: the data word is the one the
// port holds (status_held).
[[gnu::noinline]] bool poll_line_slowly(ComLine& line, LineBackend* d, uint16_t& data, bool fresh) {
  if (answer_limit_passed(line)) return false;
  if (line.carrier == line.port) {
    if (!fresh) data = d ? d->status_held() : 0;
    return carrier_holds(line, data);
  }
  uint16_t carrier = status_of(line.carrier);
  if (!carrier_holds(line, carrier)) return false;
  if (!fresh) data = d ? d->status_held() : 0;
  return true;
}

// The common case in line: the carrier on the data port, no bound armed, the carrier there.
inline bool poll_line(ComLine& line, LineBackend* d, uint16_t& data, bool fresh) {
  if (stop_requested()) return false;
  if (line.carrier == line.port && !line.limit.armed && d) {
    if (!fresh) data = d->status_held();
    if (data & kStatusCarrier) return true;
    fresh = true;
  }
  return poll_line_slowly(line, d, data, fresh);
}

// A character the data port's status has just shown ready: the driver's get-char would find it
// there without waiting.
int take_ready_char(ComLine& line, LineBackend& d) {
  note_heard(line);
  uint8_t c = 0;
  d.read(&c, 1);
  return c;
}

}  // namespace

int com_char_ready(ComLine& line) { return (status_of(line.port) & kStatusCharReady) ? 1 : 0; }
int com_output_empty(ComLine& line) { return status_of(line.port) & kStatusOutputEmpty; }
uint16_t com_status(ComLine& line) { return status_of(line.port); }
uint16_t com_line_info(ComLine& line) { return fossil_call(kFnLineInfo << 8, line.port); }
bool com_output_seen_to_the_end(ComLine& line) { return (com_line_info(line) & kLineOutputSeen) != 0; }
bool com_line_reliable(ComLine& line) { return (com_line_info(line) & kLineReliable) != 0; }
uint16_t com_line_pace(ComLine& line) { return fossil_call(kFnLinePace << 8, line.port); }

KVN_PER_BLOCK int com_getc(ComLine& line) {
  note_heard(line);
  LineBackend* l = line_of(line.port);
  return l ? get_char_waiting(line.port, *l) & 0xFF : 0;
}

// Offers the character until the driver takes it; gives up once the carrier has gone, since flow
// control would otherwise hold the buffer full for ever. The offers after a refused one out of
// line: the common character is one write.
namespace {
[[gnu::noinline]] void putc_waiting(ComLine& line, LineBackend* l, uint8_t b) {
  do {
    if (!com_carrier(line)) return;
    give_up_slice();
  } while (!(l && l->write(&b, 1) == 1));
}
}  // namespace

KVN_PER_BLOCK void com_putc(ComLine& line, int c) {
  LineBackend* l = line_of(line.port);
  uint8_t b = static_cast<uint8_t>(c);
  if (!(l && l->write(&b, 1) == 1)) putc_waiting(line, l, b);
}

// A stop request (SIGTERM, SIGHUP) ends a call as a lost carrier would, so every later step of the
// call is a no-op and what was received is still stored.
int com_carrier(ComLine& line) { return carrier_now(line, line_of(line.port)) ? 1 : 0; }

// Polls a tenth of a second apart as a driver poll would, but sleeps in the kernel between the
// polls and takes a byte the moment it arrives. The rest of each tenth is one wait: a byte on a
// watched line, a line's own clock or a stop request ends it early, so slicing it finer would
// only wake the process for nothing. A byte already buffered is handed over at the first poll,
// with no timer started.
namespace {

// com_getc_timed with its count of polls given: count + 1 polls.
KVN_PER_BLOCK int getc_within(ComLine& line, int count) {
  if (count < 0) return -1;
  LineBackend* data = line_of(line.port);
  uint16_t s = 0;
  bool fresh = false;
  while (true) {
    if (!poll_line(line, data, s, fresh)) return -1;
    if (s & kStatusCharReady) return take_ready_char(line, *data);
    // The tenth is timed from the start of its first wait, whose clock reading the wait takes
    // anyway; a timer just started has its whole tenth left. A wait that brings the byte needs
    // no timer at all.
    Timer tenth;
    bool timing = false;
    fresh = false;
    for (uint32_t left = 1; left; left = time_left(tenth)) {
      if (stop_requested()) break;
      uint32_t began = 0;
      line_wait(line, static_cast<int>(left) * kTenthMs, timing ? nullptr : &began);
      // The wait has just looked at the line: what it holds is news enough.
      s = data ? data->status_held() : 0;
      // A byte, or the carrier gone where the data port tells it: the poll judges this word now
      // rather than at the end of the tenth.
      if ((s & kStatusCharReady) || (!(s & kStatusCarrier) && line.carrier == line.port)) {
        fresh = true;
        break;
      }
      if (!timing) {
        start_timer_from(tenth, 1, began);
        timing = true;
      }
    }
    if (!(s & kStatusCharReady) && --count < 0) return -1;
  }
}

}  // namespace

int com_getc_timed(ComLine& line, int seconds) { return getc_within(line, seconds * 10); }

void com_drain_tenths(ComLine& line, int quiet_tenths) {
  if (quiet_tenths < 1) quiet_tenths = 1;
  Timer limit;
  start_timer_s(limit, kDrainLimitSeconds);
  while (uint32_t left = time_left_s(limit)) {
    // Never waits past the overall limit for the next byte either.
    uint32_t left_polls = left * 10 + 1;
    int polls = left_polls < static_cast<uint32_t>(quiet_tenths) ? static_cast<int>(left_polls) : quiet_tenths;
    if (getc_within(line, polls - 1) == -1) return;
  }
}

void com_drain(ComLine& line, int quiet_seconds) { com_drain_tenths(line, quiet_seconds * 10 + 1); }

// The driver moves at most 65535 bytes a call (CX); a longer block goes in several calls instead of
// a count cut to 16 bits, which for 65536 would ask for nothing and never finish.
namespace {
int block_count(int n) { return n > 0xFFFF ? 0xFFFF : n; }
}  // namespace

// The timer is read only once a read comes up short: a block already in the line's buffer costs
// no clock reading, and a timer of a second or more has time left at its start anyway.
namespace {
[[gnu::noinline]] int read_block_waiting(ComLine& line, LineBackend* data, int seconds, uint8_t* buffer, int length) {
  Timer t;
  bool timed = seconds <= 0;
  if (timed) start_timer_s(t, 0);
  int missing = length;
  while (missing > 0 && carrier_now(line, data) && (!timed || time_left_s(t))) {
    int n = data ? data->read(buffer, block_count(missing)) : 0;
    if (n > 0) {
      note_heard(line);
      buffer += n;
      missing -= n;
    } else {
      if (!timed) {
        start_timer_s(t, static_cast<uint16_t>(seconds));
        timed = true;
        continue;
      }
      // As in com_getc_timed: the carrier and the limit are looked at a tenth apart, and the
      // block's next bytes end the wait as soon as they come.
      line_wait(line, kTenthMs);
    }
  }
  return missing <= 0 ? 1 : 0;
}

constexpr int kNotAllThere = -1, kCallOver = -2;
// `length` bytes all in the line's buffer already: one carrier test and one copy; what the copy
// gave. kNotAllThere (nothing taken) or kCallOver otherwise.
[[gnu::always_inline]] inline int take_whole(ComLine& line, LineBackend* data, uint8_t* buffer, int length) {
  if (!data || data->buffered() < length) return kNotAllThere;
  if (!carrier_now(line, data)) return kCallOver;
  note_heard(line);
  return data->read(buffer, length);
}
}  // namespace

int com_read_block(ComLine& line, int seconds, uint8_t* buffer, int length) {
  LineBackend* data = line_of(line.port);
  if (length > 0) {
    int n = take_whole(line, data, buffer, length);
    if (n == length) return 1;
    if (n == kCallOver) return 0;
    if (n > 0) {
      buffer += n;
      length -= n;
    }
  }
  return read_block_waiting(line, data, seconds, buffer, length);
}

int com_buffered(ComLine& line) {
  LineBackend* l = line_of(line.port);
  return l ? l->buffered() : 0;
}

KVN_PER_BLOCK bool com_take_buffered(ComLine& line, uint8_t* buffer, int length) {
  return length <= 0 || take_whole(line, line_of(line.port), buffer, length) == length;
}

KVN_PER_BLOCK void com_write_block(ComLine& line, const uint8_t* buffer, int length) {
  LineBackend* data = line_of(line.port);
  if (!carrier_now(line, data)) return;
  while (length > 0) {
    int n = data ? data->write(buffer, block_count(length)) : 0;
    if (n > 0) {
      buffer += n;
      length -= n;
    } else {
      if (!com_carrier(line)) return;
      give_up_slice();
    }
  }
}

void com_limit_answer(ComLine& line, Host& host, int total_seconds, int silent_seconds) {
  line.limit = AnswerLimit{};
  line.limit.log = &host;
  if (!(com_line_info(line) & kLineNoPhysicalModem)) return;
  line.limit.armed = true;
  line.limit.start = line.limit.heard = monotonic_tenths();
  line.limit.total_tenths = static_cast<uint32_t>(total_seconds) * 10;
  line.limit.silent_tenths = static_cast<uint32_t>(silent_seconds) * 10;
}

void com_end_answer_limit(ComLine& line) { line.limit.armed = false; }

// Negative values are neither an index nor a speed: the port keeps its speed.
void com_set_speed(ComLine& line, int value) {
  if (value < 0) return;
  int speed10 = value < kSpeedCount ? speed_table_value(value) : value;
  fossil_set_speed(line.port, speed10);
}

void fossil_set_speed(int port, int speed10) {
  uint16_t dx = static_cast<uint16_t>(port);
  fossil_call(kFnInit << 8, dx);
  uint8_t code = driver_code(speed10);
  if (code) {
    fossil_call(static_cast<uint16_t>(kFnSetSpeed << 8 | code), dx);
  } else {
    fossil_call(kFnSetSpeed << 8 | 0x03, dx);
    if (speed10 > 0) {
      auto divisor = static_cast<uint16_t>(11520.0 / speed10 + 0.5);
      if (port == 0) {
        uart_set_divisor(0x3FB, 0x3F9, divisor);
      } else {
        uart_set_divisor(0x2FB, 0x2F9, divisor);
      }
    }
  }
  fossil_call(kFnFlowControl << 8 | 0x02, dx);
}

std::string com_failure_reason(ComLine& line) {
  LineBackend* l = line_of(line.port);
  return l ? l->take_failure_reason() : std::string();
}

PeerCertificate com_peer_certificate(ComLine& line) {
  LineBackend* l = line_of(line.port);
  return l ? l->peer_certificate() : PeerCertificate{};
}

std::string com_pinned_peer(ComLine& line, const std::string& dial_string, const std::string& node_id) {
  LineBackend* l = line_of(line.port);
  return l ? l->pinned_peer(dial_string, node_id) : std::string();
}

int com_lines(ComLine& line) {
  LineBackend* l = line_of(line.port);
  return l ? l->lines() : 1;
}

int com_take_caller(ComLine& line) {
  LineBackend* l = line_of(line.port);
  return l ? l->take_caller() : -1;
}

void com_set_lines_busy(ComLine& line, int busy) {
  if (LineBackend* l = line_of(line.port)) l->set_lines_busy(busy);
}

void com_become_line(ComLine& line, int caller) {
  if (LineBackend* l = line_of(line.port)) l->become_line(caller);
}

int com_line_fd(ComLine& line) {
  LineBackend* l = line_of(line.port);
  return l ? l->fd() : -1;
}

}  // namespace kvn
