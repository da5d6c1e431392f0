// The line back ends behind the driver gate: what one serial port is connected to.
//
// Every back end keeps its own receive and transmit buffers in user space and registers its
// descriptors with the time slice (watch_add), whose callbacks move bytes between the descriptors
// and those buffers. Nothing here ever blocks; the driver does all the waiting.
//
// Owns: nothing global; the driver holds the one back end of each port.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace kvn {

class LineBackend {
 public:
  virtual ~LineBackend() = default;
  virtual void init() = 0;                         // driver function 04h: DTR up
  virtual void deinit() {}                         // 05h
  virtual void set_dtr(bool on) = 0;               // 06h
  virtual void purge_output() = 0;                 // 09h
  virtual uint16_t status() = 0;                   // 03h, the FossilStatus bits
  virtual int read(uint8_t* buf, int n) = 0;       // what is buffered, at most n
  virtual int write(const uint8_t* buf, int n) = 0;  // what the transmit buffer took
  virtual void set_speed(long bps) = 0;
  virtual long speed() const = 0;
  virtual void set_flow_control(bool rts_cts) {}   // 0Fh
  virtual int fd() const { return -1; }            // for handing the line to a program
  virtual int listen_port() const { return 0; }    // the virtual modem's TCP port
  // Time-driven work (ringing, paced output); returns the milliseconds until it next needs a call,
  // or -1 for never.
  virtual int pump() { return -1; }
};

// A byte queue for the receive and transmit sides.
struct ByteQueue {
  std::deque<uint8_t> q;
  size_t size() const { return q.size(); }
  bool empty() const { return q.empty(); }
  void push(const uint8_t* p, size_t n) { q.insert(q.end(), p, p + n); }
  size_t pop(uint8_t* p, size_t n);
  void drop(size_t n) { q.erase(q.begin(), q.begin() + static_cast<long>(n < q.size() ? n : q.size())); }
  void clear() { q.clear(); }
};

constexpr size_t kReceiveBufferLimit = 65536;
constexpr size_t kTransmitBufferSize = 4096;

// Back end factories. On failure they return nullptr and fill `error`.
std::unique_ptr<LineBackend> make_fd_line(int in_fd, int out_fd, std::string& error);
std::unique_ptr<LineBackend> make_stdio_line(std::string& error);
bool claim_stdio_line(std::string& error);
std::unique_ptr<LineBackend> make_tty_line(const std::string& args, std::string& error);
std::unique_ptr<LineBackend> make_virtual_modem(const std::string& args, std::string& error);
// Parses a KVN_COMn value ("stdio", "tty:...", "tcp:...") into a back end.
std::unique_ptr<LineBackend> make_line(const std::string& setting, std::string& error);

// Non-blocking descriptor helpers shared by the back ends.
bool set_nonblocking(int fd);
// Reads what `fd` has into `q` (up to the receive limit); returns false on end of file or error.
bool drain_into(int fd, ByteQueue& q);
// Writes what `q` holds (at most `limit` bytes) to `fd`; returns false on a hard error.
bool flush_from(int fd, ByteQueue& q, size_t limit = SIZE_MAX);

}  // namespace kvn
