// The line on plain descriptors: standard input and output (a call handed over by a host, inetd or
// socat) or any connected descriptor a test attaches. The carrier is present until the peer closes
// and the bytes it sent before closing have been read; lowering DTR closes the line.
#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "platform/platform.h"
#include "serial/driver.h"
#include "serial/line.h"

namespace kvn {

uint8_t* ByteQueue::make_room(size_t n) {
  if (buf_.size() - end_ < n && head_ > 0) {
    std::memmove(buf_.data(), data(), size());
    end_ -= head_;
    head_ = 0;
  }
  if (buf_.size() - end_ < n) buf_.resize(end_ + n);
  return buf_.data() + end_;
}

bool set_nonblocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

bool drain_into(int fd, ByteQueue& q) {
  constexpr size_t kReadSize = 16384;
  while (q.size() < kReceiveBufferLimit) {
    size_t want = kReceiveBufferLimit - q.size();
    if (want > kReadSize) want = kReadSize;
    ssize_t n = ::read(fd, q.tail(want), want);
    if (n > 0) {
      q.commit(static_cast<size_t>(n));
      if (static_cast<size_t>(n) < want) return true;  // the descriptor had no more
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;  // end of file or a hard error
  }
  return true;
}

bool flush_from(int fd, ByteQueue& q, size_t limit) {
  while (!q.empty() && limit > 0) {
    size_t k = q.size() < limit ? q.size() : limit;
    ssize_t n = ::write(fd, q.data(), k);
    if (n > 0) {
      q.drop(static_cast<size_t>(n));
      limit -= static_cast<size_t>(n);
      if (static_cast<size_t>(n) < k) return true;  // the descriptor is full for now
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
  return true;
}

namespace {

class FdLine final : public LineBackend {
 public:
  // A connected socket is kept blocking, so that the driver's wait for input can be the read
  // itself; every other read and write on it passes MSG_DONTWAIT and never blocks. A pipe stays
  // non-blocking; its waiting read goes through a blocking descriptor of its own.
  FdLine(int in_fd, int out_fd) : in_(in_fd), out_(out_fd) {
    socket_ = is_stream_socket(in_) && same_open_file(in_, out_) && set_waiting_read(in_);
    if (!socket_ && is_pipe(in_)) pipe_wait_ = std::make_unique<PipeWaitingRead>(in_);
    if (!socket_) {
      set_nonblocking(in_);
      if (out_ != in_) set_nonblocking(out_);
    }
    Watch w;
    w.fd = in_;
    w.events = POLLIN;
    w.ready = &FdLine::on_ready;
    w.ctx = this;
    in_watch_ = watch_add(w);
    in_told_ = w.events;
    if (out_ != in_) {
      w.fd = out_;
      w.events = 0;
      out_watch_ = watch_add(w);
    }
  }
  ~FdLine() override { close_line(); }

  // While a program has the line, its bytes stay in the kernel for that program to read.
  void init() override {
    released_ = false;
    update_watches();
  }
  void deinit() override {
    released_ = true;
    update_watches();
  }
  void set_dtr(bool on) override {
    if (!on) close_line();
  }
  // An empty transmit buffer (a sender's purge before each block) changes nothing to tell.
  void purge_output() override {
    if (tx_.empty()) return;
    tx_.clear();
    update_watches();
  }

  // The status answers from what the time slice has taken in, so the many status reads of a
  // block transfer cost no system call: the descriptor is read when poll says it has something.
  // Only when nothing has come in for a tenth of a second (the driver's polling grain) does a
  // status read look at the descriptor itself, so a peer that left while nobody waited (before
  // the start-up's carrier test, during a delay) is not reported present.
  KVN_PER_BLOCK uint16_t status() override {
    if (!released_ && rx_.empty()) look_if_quiet();
    return held();
  }
  KVN_PER_BLOCK uint16_t status_held() override { return held(); }

  int buffered() const override { return static_cast<int>(rx_.size()); }

  // Taking bytes changes what the line waits for only when the buffer was full (out of line, so
  // that the common read is a few instructions). One byte is taken without a call of memcpy.
  KVN_PER_BLOCK int read(uint8_t* buf, int n) override {
    if (rx_.size() >= kReceiveBufferLimit) return read_from_full(buf, n);
    if (n == 1 && !rx_.empty()) {
      *buf = rx_.pop_one();
      return 1;
    }
    return static_cast<int>(rx_.pop(buf, static_cast<size_t>(n)));
  }

  // Once the peer is gone for writing, or the line was closed, bytes are taken and lost, as a
  // modem whose far end hung up still takes them: refusing them would hold a writer until the
  // peer's last bytes are read, and nobody reads while a write waits; a command text sent to a
  // closed line would wait out a carrier confirmation for each of its characters.
  KVN_PER_BLOCK int write(const uint8_t* buf, int n) override {
    if (!open_ || broken_) return n;
    if (!tx_.empty()) return write_behind(buf, n);
    // Nothing queued before these bytes: the descriptor takes them from here, and only what it
    // leaves is queued (a block leaves without a copy into the transmit buffer).
    size_t k = static_cast<size_t>(n) < kTransmitBufferSize ? static_cast<size_t>(n) : kTransmitBufferSize;
    long put = put_now(buf, k);
    if (put != static_cast<long>(k)) keep_rest(buf, k, put);
    return static_cast<int>(k);
  }

  void set_speed(long bps) override { speed_ = bps; }
  long speed() const override { return speed_; }
  uint16_t line_info() const override { return kLineOutputSeen | kLineNoPhysicalModem | kLineReliable; }
  long pace_bps() const override { return kLineUnpaced; }
  int fd() const override { return open_ ? in_ : -1; }

  KVN_PER_BLOCK bool wait_input(uint32_t& began) override {
    if (!(socket_ || pipe_wait_) || !open_ || eof_ || released_ || !tx_.empty() || !rx_.empty()) return false;
    // Something besides this line is waited on: the time slice serves them all. The table is
    // locked, so its answer is kept while no watch changes.
    if (uint64_t changes = watch_changes(); changes != changes_seen_) {
      alone_ = watches_waiting() == 1;
      changes_seen_ = changes;
    }
    if (!alone_) return false;
    long n;
    if (socket_) {
      looked_at_ = monotonic_tenths();
      n = ::recv(in_, rx_.tail(kWaitReadSize), kWaitReadSize, 0);
    } else if ((n = pipe_wait_->read(rx_.tail(kWaitReadSize), kWaitReadSize, &looked_at_)) == -2) {
      pipe_wait_.reset();  // the poll and read of the time slice, as before
      return false;
    }
    began = looked_at_;
    if (n > 0) {
      rx_.commit(static_cast<size_t>(n));  // at most kWaitReadSize into an empty buffer: not full
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      eof_ = true;
      update_watches();
    }
    return true;
  }

 private:
  uint16_t held() const {
    uint16_t s = 0;
    if (!rx_.empty()) s |= kStatusCharReady;
    if (tx_.empty()) s |= kStatusOutputEmpty;
    if (open_ && (!eof_ || !rx_.empty())) s |= kStatusCarrier;
    return s;
  }

  [[gnu::noinline]] int read_from_full(uint8_t* buf, int n) {
    int k = static_cast<int>(rx_.pop(buf, static_cast<size_t>(n)));
    if (k > 0) update_watches();
    return k;
  }

  // The rest of a write, out of line: what the descriptor left of k bytes (put of them taken,
  // or -1 on a hard error), and a write behind bytes queued already.
  [[gnu::noinline]] void keep_rest(const uint8_t* buf, size_t k, long put) {
    if (put < 0) {
      lose_line();
    } else {
      tx_.push(buf + put, k - static_cast<size_t>(put));
    }
    update_watches();
  }
  [[gnu::noinline]] int write_behind(const uint8_t* buf, int n) {
    size_t room = kTransmitBufferSize - tx_.size();
    size_t k = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
    tx_.push(buf, k);
    if (!give_out()) lose_line();
    update_watches();
    return static_cast<int>(k);
  }

  // Out of line, so that a status of a line with bytes buffered stays a few instructions.
  [[gnu::noinline]] void look_if_quiet() {
    if (monotonic_tenths() - looked_at_ >= 1) service(POLLIN);
  }

  static void on_ready(void* ctx, short revents) {
    auto* self = static_cast<FdLine*>(ctx);
    self->service(revents);
  }

  void service(short revents) {
    if (!open_) return;
    if (!eof_ && (revents & (POLLIN | POLLHUP | POLLERR))) {
      looked_at_ = monotonic_tenths();
      if (!take_in()) eof_ = true;
    }
    if (!tx_.empty() && !give_out()) lose_line();
    update_watches();
  }

  // The peer is gone for writing: what we still hold can never be sent. What it sent before it
  // went is taken in now, since no poll will be asked for it again; the carrier lasts until that
  // has been read.
  void lose_line() {
    broken_ = true;
    if (!eof_) take_in();
    eof_ = true;
    tx_.clear();
  }

  static constexpr size_t kWaitReadSize = 16384;
  static_assert(kWaitReadSize < kReceiveBufferLimit, "a waiting read never fills the buffer");

  static bool is_stream_socket(int fd) {
    int type = 0;
    socklen_t len = sizeof type;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
  }

  static bool is_pipe(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
  }

  // Standard input and output handed over as one socket are two descriptors of one open file.
  static bool same_open_file(int a, int b) {
    if (a == b) return true;
    struct stat sa {}, sb {};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino &&
           (fcntl(a, F_GETFL) & O_ACCMODE) == O_RDWR;
  }

  // Blocking, with reads that give up after a tenth of a second: the driver's polling grain.
  static bool set_waiting_read(int fd) {
    timeval tenth{0, 100000};
    int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tenth, sizeof tenth) == 0 &&
           fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0;
  }

  // What the descriptor has, without waiting; false on end of file or a hard error.
  bool take_in() {
    if (!socket_) return drain_into(in_, rx_);
    while (rx_.size() < kReceiveBufferLimit) {
      size_t want = std::min(kReceiveBufferLimit - rx_.size(), kWaitReadSize);
      ssize_t n = ::recv(in_, rx_.tail(want), want, MSG_DONTWAIT);
      if (n > 0) {
        rx_.commit(static_cast<size_t>(n));
        if (static_cast<size_t>(n) < want) return true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
  }

  // Hands the descriptor what it takes of p now: the count, or -1 on a hard error.
  long put_now(const uint8_t* p, size_t n) {
    size_t done = 0;
    while (done < n) {
      ssize_t k = socket_ ? ::send(out_, p + done, n - done, MSG_DONTWAIT | MSG_NOSIGNAL)
                          : plain_write(out_, p + done, n - done);
      if (k > 0) {
        done += static_cast<size_t>(k);
        continue;
      }
      if (k < 0 && errno == EINTR) continue;
      if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return -1;
    }
    return static_cast<long>(done);
  }

  // Hands the descriptor what it takes of the transmit buffer; false on a hard error.
  bool give_out() {
    if (!socket_) return flush_from(out_, tx_);
    while (!tx_.empty()) {
      ssize_t n = ::send(out_, tx_.data(), tx_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        tx_.drop(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
  }

  void update_watches() {
    if (!open_) return;
    short in_events = (!eof_ && !released_ && rx_.size() < kReceiveBufferLimit) ? POLLIN : 0;
    short out_events = (!tx_.empty() && !broken_) ? POLLOUT : 0;
    if (out_ == in_) in_events = static_cast<short>(in_events | out_events);
    // The watch table is shared by the threads of the process and locked: it is told only of a
    // change, not at every byte and block read.
    if (in_events != in_told_) watch_update(in_watch_, in_told_ = in_events);
    if (out_ != in_ && out_events != out_told_) watch_update(out_watch_, out_told_ = out_events);
  }

  void close_line() {
    if (!open_) return;
    open_ = false;
    pipe_wait_.reset();
    watch_remove(in_watch_);
    if (out_watch_ >= 0) watch_remove(out_watch_);
    ::close(in_);
    if (out_ != in_) ::close(out_);
    rx_.clear();
    tx_.clear();
  }

  int in_, out_;
  int in_watch_ = -1, out_watch_ = -1;
  short in_told_ = 0, out_told_ = 0;  // the events each watch was last given
  // watches_waiting() == 1 as of watch_changes() == changes_seen_.
  uint64_t changes_seen_ = ~uint64_t{0};
  bool alone_ = false;
  bool open_ = true, eof_ = false, broken_ = false, released_ = false;
  bool socket_ = false;  // a connected stream socket, read and written through recv and send
  // A pipe's waiting read: the wait for input is the read itself, as on a socket.
  std::unique_ptr<PipeWaitingRead> pipe_wait_;
  uint32_t looked_at_ = monotonic_tenths() - 1;  // when the descriptor was last read
  long speed_ = 2400;
  ByteQueue rx_, tx_;
};

}  // namespace

std::unique_ptr<LineBackend> make_fd_line(int in_fd, int out_fd, std::string& error) {
  if (in_fd < 0 || out_fd < 0) {
    error = "no descriptor";
    return nullptr;
  }
  return std::make_unique<FdLine>(in_fd, out_fd);
}

namespace {
int stdio_in = -1, stdio_out = -1;
bool stdio_taken = false;  // the descriptors went to a line, which closes them when it ends
}  // namespace

// The line takes standard input and output; the console moves to standard error, so that nothing
// but line data reaches the caller. Done once, as early as the program likes (before its banner).
bool claim_stdio_line(std::string& error) {
  if (stdio_taken) {
    error = "standard input and output already served a line";
    return false;
  }
  if (stdio_in >= 0) return true;
  int in = dup(0);
  int out = dup(1);
  if (in < 0 || out < 0) {
    error = "standard input or output is not open";
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    return false;
  }
  fflush(stdout);
  dup2(2, 1);
  int devnull = ::open("/dev/null", O_RDONLY);
  if (devnull >= 0) {
    dup2(devnull, 0);
    ::close(devnull);
  }
  stdio_in = in;
  stdio_out = out;
  return true;
}

std::unique_ptr<LineBackend> make_stdio_line(std::string& error) {
  if (!claim_stdio_line(error)) return nullptr;
  stdio_taken = true;
  return make_fd_line(stdio_in, stdio_out, error);
}

}  // namespace kvn
