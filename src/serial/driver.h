// The serial driver gate and the character and block operations built on it.
//
// Which line serves a port is the driver's own configuration, read by fossil_save_vector from the
// environment: KVN_COM1 for port 0, KVN_COM2 for port 1, ... (unset: tty:/dev/ttyS<port>):
//   stdio                                                 standard input and output
//   tty:DEVICE[,clocal]                                   a serial port; clocal: carrier always on
//   tcp:listen=ADDR:PORT[,phonebook=FILE][,speed=BPS][,throttle][,telnet]
//       [,tls][,cert=FILE,key=FILE,ca=FILE]                the virtual modem (IPv6 too)
// A value that is malformed or cannot be opened ends the start with one message and the normal exit.
//
// KVN_NO_STREAM=1: no line reports itself reliable (function 80h), so calls never stream and each
// transfer waits for every ACK as on a serial port (for comparing the two, or a relay that damages).
//
// KVN_BENCH_FULL_RECEIVE_PAUSE=1, for benchmarks only: every line reports its output as not seen
// to the end (function 80h), so each receive waits its whole second before inviting, as on a
// serial port, and a benchmark can set the quick start beside the full pause.
//
// Owns: the captured driver entry, the line back ends of each port, the emulated UART ports.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "serial/peer_pin.h"

namespace kvn {

class LineBackend;

// Driver function numbers (high byte of AX).
enum FossilFunction : uint8_t {
  kFnSetSpeed = 0x00,
  kFnGetChar = 0x02,
  kFnStatus = 0x03,
  kFnInit = 0x04,
  kFnDeinit = 0x05,
  kFnDtr = 0x06,
  kFnPurgeOutput = 0x09,
  kFnPutCharNoWait = 0x0B,
  kFnFlowControl = 0x0F,
  kFnReadBlock = 0x18,
  kFnWriteBlock = 0x19,
  kFnLineInfo = 0x80,  // this driver's own: what lies beyond the port (LineInfo)
  kFnLinePace = 0x81,  // this driver's own: the pace of the port's bytes (com_line_pace)
};

// What driver function 81h answers besides a speed/10: the line's bytes go as fast as the host
// hands them, or nothing is known of their pace.
constexpr uint16_t kPaceUnlimited = 0xFFFF;
constexpr uint16_t kPaceUnknown = 0;

// What driver function 80h tells about a port. A serial port answers 0: a modem or cable beyond it
// may hold bytes and take time the driver cannot see.
enum LineInfo : uint16_t {
  // The output-empty status covers the whole way out: once it reads empty, every byte sent has
  // left (a socket or a pipe, whose kernel buffer a purge cannot touch).
  kLineOutputSeen = 0x0001,
  // No physical modem: the driver's own virtual modem, or none at all; commands act at once.
  kLineNoPhysicalModem = 0x0002,
  // Bytes arrive unchanged and in order or not at all (TCP, a socket, a pipe): a line a call may
  // stream on. A serial port never says so.
  kLineReliable = 0x0004,
};

enum FossilStatus : uint16_t {
  kStatusCharReady = 0x0100,
  kStatusOutputEmpty = 0x4000,
  kStatusCarrier = 0x0080,
  kStatusRing = 0x0040,
};

struct Host;

// One line as a call uses it: the driver port its bytes go by, the port whose status tells the
// carrier (the same port, or the table file's carrier port), and the answering side's bound on a
// caller that has not identified itself yet (com_limit_answer). Each Call holds its own (in its
// Transfer, transfer/xmodem.h), so two calls in one process each have theirs; the ports' back
// ends stay the driver's.
struct AnswerLimit {
  bool armed = false;
  uint32_t start = 0;
  uint32_t heard = 0;  // when the last byte was read
  uint32_t total_tenths = 0, silent_tenths = 0;
  Host* log = nullptr;  // whose net log has the drop
};
struct ComLine {
  uint16_t port = 0;
  uint16_t carrier = 0;
  AnswerLimit limit;
};
inline ComLine com_line(int port) { return ComLine{static_cast<uint16_t>(port), static_cast<uint16_t>(port), {}}; }
// The line a host's configuration names: #comport, its carrier tested on the table file's carrier
// port (a negative one names no port, and the carrier never shows).
ComLine host_line(const Host& host);

void serial_reset();

// The ports the driver serves: 0 to kDriverPorts - 1.
constexpr int kDriverPorts = 8;

// Makes a port's back end from its KVN_COMn value; nullptr with `error` when it cannot.
using LineFactory = std::unique_ptr<LineBackend> (*)(const std::string& setting, std::string& error);

// `host`: whose #comport and carrier port are opened, and whose net log their back ends' own
// events (a refused caller) go to. `make_port_line` makes their back ends: make_line
// (serial/line.h) for every kind; a program that serves one kind hands in its own, and then
// links none of the other back ends (nor the libraries they need).
void fossil_save_vector(Host& host, LineFactory make_port_line);
uint16_t fossil_call(uint16_t ax, uint16_t dx);
uint16_t fossil_block_call(uint16_t ax, uint16_t cx, uint8_t* buffer, uint16_t dx);

// The operations on one line: its data port, its carrier port, its answer bound.
void com_init(ComLine& line);
void com_deinit(ComLine& line);
void com_lower_dtr(ComLine& line);
void com_purge_output(ComLine& line);
int com_char_ready(ComLine& line);
int com_output_empty(ComLine& line);
int com_getc(ComLine& line);
void com_putc(ComLine& line, int c);
int com_getc_timed(ComLine& line, int seconds);
int com_read_block(ComLine& line, int seconds, uint8_t* buffer, int length);
// The bytes the data port holds already, readable without waiting (0 for a port that cannot tell).
int com_buffered(ComLine& line);
// Takes `length` bytes when all of them are buffered already, after the line's poll (a stop
// request, the caller's bound, the carrier) as com_read_block makes it: true when taken, false
// (nothing taken) when fewer are there or the call is over. One copy, no wait and no clock.
bool com_take_buffered(ComLine& line, uint8_t* buffer, int length);
// Reads and drops bytes until `quiet_seconds` pass without one, the carrier goes, or
// kDrainLimitSeconds have passed in all: a peer that trickles bytes cannot hold the line in a drain.
constexpr int kDrainLimitSeconds = 60;
void com_drain(ComLine& line, int quiet_seconds);
// The same with a quiet of `quiet_tenths` polls a tenth apart (at least one): the quiet lasts
// between quiet_tenths - 1 and quiet_tenths tenths of a second.
void com_drain_tenths(ComLine& line, int quiet_tenths);
void com_write_block(ComLine& line, const uint8_t* buffer, int length);
int com_carrier(ComLine& line);
uint16_t com_status(ComLine& line);  // the raw status word of the data port (ring detection)
uint16_t com_line_info(ComLine& line);  // the LineInfo bits of the data port
// The data port's output-empty status covers the whole way out (kLineOutputSeen): once it reads
// empty, every byte sent has left.
bool com_output_seen_to_the_end(ComLine& line);
// The line carries bytes unchanged and in order (kLineReliable): a call may stream.
bool com_line_reliable(ComLine& line);
// The pace of the line's bytes as speed/10 (a serial port's set speed, a paced virtual
// modem's), kPaceUnlimited for a socket or a pipe, kPaceUnknown where the driver cannot tell.
uint16_t com_line_pace(ComLine& line);
void com_set_speed(ComLine& line, int value);
// Bounds the time the answering side gives a caller, from now to its complete identification, on a
// line without a physical modem (the virtual modem, a handed-over line): once `total_seconds` have
// passed, or `silent_seconds` without a byte from the caller, the line is hung up and the
// carrier reads as lost. A serial port keeps the limits of the handshake and the transfers alone.
// The bound ends with com_end_answer_limit or when DTR is lowered. The drop is logged in host's net log.
void com_limit_answer(ComLine& line, Host& host, int total_seconds, int silent_seconds);
void com_end_answer_limit(ComLine& line);
void fossil_set_speed(int port, int speed10);
void uart_set_divisor(uint16_t line_control_port, uint16_t divisor_high_port, uint16_t divisor);

// When a port is configured as "stdio", takes standard input and output for the line now and moves
// the console to standard error, so that even the banner stays off the line.
void serial_claim_console();

// The certificate the peer of the call on the line presented (empty: none), and what that line's
// phone book pins for a node (serial/peer_pin.h; empty: nothing).
PeerCertificate com_peer_certificate(ComLine& line);
std::string com_pinned_peer(ComLine& line, const std::string& dial_string, const std::string& node_id);

// The descriptor of the line, for handing it to an external program (-1 when the back end has
// none).
int com_line_fd(ComLine& line);

// ---- test hooks and inspection ------------------------------------------------------------------
// Serves `port` from a connected descriptor (a socketpair end), or from a pair of descriptors
// (read, write), with the stdio back end's behaviour: carrier until the peer closes, DTR low closes
// it. The driver takes the descriptors over. A port so attached is kept by fossil_save_vector.
void serial_attach_fd(int port, int fd);
void serial_attach_fds(int port, int in_fd, int out_fd);
// Serves `port` from a back end the test made (a scripted peer on the fake clock).
void serial_attach_line(int port, std::unique_ptr<LineBackend> line);
// The back end's line speed in bps (0 when the port has none).
long serial_port_speed(int port);
// Opens `port` from a KVN_COMn-style value ("stdio", "tty:...", "tcp:...") through make_line;
// false with `error`.
bool serial_open(int port, const std::string& setting, std::string& error);
// Called with every speed the driver gives a back end (tests follow a speed search with it).
void serial_on_speed(void (*observer)(int port, long bps));
// The KVN_COMn value fossil_save_vector opened `port` from, "(KVN_COMn unset)" added when it fell
// back to the serial port of that number; empty for a port it did not open.
std::string serial_line_setting(int port);
// The TCP port a virtual modem listens on (0 when the port has none).
int serial_listen_port(int port);
// The lines of the data port's modem (serial/line.h): their number, the next caller waiting for
// one, how many are in use, and turning this process's modem into one line.
int com_lines(ComLine& line);
int com_take_caller(ComLine& line);
void com_set_lines_busy(ComLine& line, int busy);
void com_become_line(ComLine& line, int caller);
// Why the last dial or connection on the data port failed, in words ("bravo.example: name not
// resolved"), taken once: the next call asks afresh. Empty when the line did not say.
std::string com_failure_reason(ComLine& line);
// The emulated 8250 I/O-port space behind uart_set_divisor.
uint8_t uart_in(uint16_t io_port);
void uart_out(uint16_t io_port, uint8_t value);

}  // namespace kvn
