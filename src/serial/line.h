// The line back ends behind the driver gate: what one serial port is connected to. They are the
// second door to the operating system (src/platform is the first): their descriptor reads and
// writes go through drain_into and flush_from below; the rest (sockets, termios) stays in the back
// end that needs it.
//
// Every back end keeps its own receive and transmit buffers in user space and registers its
// descriptors with the time slice (watch_add), whose callbacks move bytes between the descriptors
// and those buffers. Nothing here ever blocks; the driver does all the waiting.
//
// Owns: nothing global; the driver holds the one back end of each port.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "serial/peer_pin.h"

namespace kvn {

struct Host;

class LineBackend {
 public:
  virtual ~LineBackend() = default;
  virtual void init() = 0;                         // driver function 04h: DTR up
  virtual void deinit() {}                         // 05h
  virtual void set_dtr(bool on) = 0;               // 06h
  virtual void purge_output() = 0;                 // 09h
  virtual uint16_t status() = 0;                   // 03h, the FossilStatus bits
  // The status as of what the back end holds already, with no look at its descriptors: for the
  // poll of a character wait, whose wait then looks at them itself.
  virtual uint16_t status_held() { return status(); }
  virtual int read(uint8_t* buf, int n) = 0;       // what is buffered, at most n
  // At least how many bytes read would hand over now, without a system call (0: cannot tell).
  virtual int buffered() const { return 0; }
  virtual int write(const uint8_t* buf, int n) = 0;  // what the transmit buffer took
  virtual void set_speed(long bps) = 0;
  virtual long speed() const = 0;
  virtual void set_flow_control(bool rts_cts) {}   // 0Fh
  virtual uint16_t line_info() const = 0;          // 80h, the LineInfo bits
  // 81h: the bits a second at which the line's bytes go, where the back end knows it (a serial
  // port at its set speed, a paced virtual modem); kLineUnpaced where bytes go as fast as the host
  // hands them (a socket, a pipe); 0 where nothing is known.
  virtual long pace_bps() const { return 0; }
  virtual int fd() const { return -1; }            // for handing the line to a program
  virtual int listen_port() const { return 0; }    // the virtual modem's TCP port
  // Several lines on one modem (the virtual modem's lines=N): the networker takes each caller's
  // connection as it comes and serves it on a line of its own. A serial port is one line.
  virtual int lines() const { return 1; }
  virtual int take_caller() { return -1; }  // a caller waiting for a line, or -1
  virtual void set_lines_busy(int /*busy*/) {}  // all busy: further callers are refused
  // This modem is now one line of the networker's: it never listens, and `caller` (>= 0) rings.
  virtual void become_line(int /*caller*/) {}
  // Why the last dial failed, or a caller was refused, in words; cleared by taking it.
  virtual std::string take_failure_reason() { return std::string(); }
  // The certificate the peer of the call in progress presented (none without TLS).
  virtual PeerCertificate peer_certificate() const { return {}; }
  // What the line's phone book pins for a node (serial/peer_pin.h); empty for nothing.
  virtual std::string pinned_peer(const std::string& /*dial_string*/, const std::string& /*node_id*/) const {
    return {};
  }
  // Time-driven work (ringing, paced output); returns the milliseconds until it next needs a call,
  // or -1 for never.
  virtual int pump() { return -1; }
  // The driver's wait for this line's input, done by the back end itself as one read that waits
  // at most a tenth of a second (a stop request ends it early too); false when the back end has no
  // such read, or cannot use it now, and the time slice is to wait instead. When it waited,
  // `began` is monotonic_tenths() as of the read's start.
  virtual bool wait_input(uint32_t& began) { return false; }

  // Whose net log the back end's own events go to (a caller refused with no call under way); none
  // for a line opened without a host: the console alone has them.
  Host* log = nullptr;
};

// A byte queue for the receive and transmit sides: one contiguous run, so that a descriptor read
// lands in it and a descriptor write leaves from it without a copy in between.
class ByteQueue {
 public:
  size_t size() const { return end_ - head_; }
  bool empty() const { return end_ == head_; }
  const uint8_t* data() const { return buf_.data() + head_; }
  // Inline: the line's reads and writes use them at every byte and block.
  void push(const uint8_t* p, size_t n) {
    std::memcpy(tail(n), p, n);
    commit(n);
  }
  size_t pop(uint8_t* p, size_t n) {
    size_t k = n < size() ? n : size();
    const uint8_t* from = data();
    size_t head = head_ + k, end = end_;  // read before the copy, which may alias them
    std::memcpy(p, from, k);
    if (head == end) {
      clear();
    } else {
      head_ = head;
    }
    return k;
  }
  // One byte of a queue that is not empty.
  uint8_t pop_one() {
    uint8_t c = buf_[head_];
    if (++head_ == end_) clear();
    return c;
  }
  void drop(size_t n) {
    head_ += n < size() ? n : size();
    if (head_ == end_) clear();
  }
  void clear() { head_ = end_ = 0; }
  // Room for n more bytes at the tail; commit(k) then keeps the first k bytes written there.
  uint8_t* tail(size_t n) { return buf_.size() - end_ >= n ? buf_.data() + end_ : make_room(n); }
  void commit(size_t k) { end_ += k; }

 private:
  uint8_t* make_room(size_t n);
  std::vector<uint8_t> buf_;
  size_t head_ = 0, end_ = 0;
};

constexpr long kLineUnpaced = -1;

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
// Reads what `fd` has into `q` (up to the receive limit) in one read, or more only while a read
// fills all the room it was given; false on end of file or error. Called when poll reported the
// descriptor readable, so a read that finds nothing is never made.
bool drain_into(int fd, ByteQueue& q);
// Writes what `q` holds (at most `limit` bytes) to `fd`; returns false on a hard error.
bool flush_from(int fd, ByteQueue& q, size_t limit = SIZE_MAX);

}  // namespace kvn
