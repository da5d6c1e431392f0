// A real serial port. The kernel's own carrier handling is switched off (CLOCAL) so that a lost
// carrier never hangs up the descriptor; the networker reads DCD itself, as a driver status would.
// termios2 gives every speed, the non-standard ones too.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "serial/driver.h"
#include "serial/line.h"

namespace kvn {

namespace {

class TtyLine : public LineBackend {
 public:
  TtyLine(int fd, bool clocal) : fd_(fd), clocal_(clocal) {
    Watch w;
    w.fd = fd_;
    w.events = POLLIN;
    w.ready = &TtyLine::on_ready;
    w.ctx = this;
    watch_ = watch_add(w);
  }
  ~TtyLine() override {
    watch_remove(watch_);
    ::close(fd_);
  }

  bool configure(std::string& error) {
    struct termios2 t{};
    if (ioctl(fd_, TCGETS2, &t) != 0) {
      error = std::string("not a terminal: ") + strerror(errno);
      return false;
    }
    // The speed stays as found: a call handed over on this port goes on at the host's speed, and
    // without one the modem reset sets it anyway. Only a speed of 0 (which would hang up) is not
    // kept.
    tcflag_t found_speed = t.c_cflag & (CBAUD | CIBAUD);
    t.c_iflag = IGNBRK;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = CS8 | CREAD | CLOCAL | found_speed;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (t.c_ospeed > 0) {
      speed_ = static_cast<long>(t.c_ospeed);
    } else {
      apply_speed(t, speed_);
    }
    if (ioctl(fd_, TCSETS2, &t) != 0) {
      error = std::string("cannot set the line up: ") + strerror(errno);
      return false;
    }
    return true;
  }

  void init() override {
    released_ = false;
    set_dtr(true);
    update_watch();
  }
  // While a program has the line, its bytes stay in the kernel for that program to read.
  void deinit() override {
    released_ = true;
    update_watch();
  }
  void set_dtr(bool on) override {
    int bits = TIOCM_DTR;
    ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bits);
  }
  void purge_output() override {
    tx_.clear();
    ioctl(fd_, TCFLSH, TCOFLUSH);
    update_watch();
  }

  uint16_t status() override {
    if (!released_) service();
    uint16_t s = 0;
    if (!rx_.empty()) s |= kStatusCharReady;
    int queued = 0;
    if (tx_.empty() && (ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued == 0)) s |= kStatusOutputEmpty;
    int bits = 0;
    bool have_bits = ioctl(fd_, TIOCMGET, &bits) == 0;
    if (!gone_ && (clocal_ || (have_bits && (bits & TIOCM_CD)))) s |= kStatusCarrier;
    if (have_bits && (bits & TIOCM_RI)) s |= kStatusRing;
    return s;
  }

  int buffered() const override { return static_cast<int>(rx_.size()); }

  int read(uint8_t* buf, int n) override {
    if (!released_) service();
    int k = static_cast<int>(rx_.pop(buf, static_cast<size_t>(n)));
    if (k) update_watch();
    return k;
  }

  int write(const uint8_t* buf, int n) override {
    if (gone_) return 0;
    size_t room = kTransmitBufferSize - tx_.size();
    size_t k = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
    tx_.push(buf, k);
    flush_from(fd_, tx_);
    update_watch();
    return static_cast<int>(k);
  }

  void set_speed(long bps) override {
    struct termios2 t{};
    if (ioctl(fd_, TCGETS2, &t) != 0) return;
    apply_speed(t, bps);
    if (ioctl(fd_, TCSETS2, &t) == 0) speed_ = bps;
  }
  long speed() const override { return speed_; }
  long pace_bps() const override { return speed_; }

  void set_flow_control(bool rts_cts) override {
    struct termios2 t{};
    if (ioctl(fd_, TCGETS2, &t) != 0) return;
    if (rts_cts) {
      t.c_cflag |= CRTSCTS;
    } else {
      t.c_cflag &= ~CRTSCTS;
    }
    ioctl(fd_, TCSETS2, &t);
  }

  // A modem or cable beyond the port may hold bytes and take time the driver cannot see.
  uint16_t line_info() const override { return 0; }
  int fd() const override { return fd_; }

 private:
  static void apply_speed(struct termios2& t, long bps) {
    t.c_cflag &= ~CBAUD;
    t.c_cflag |= BOTHER;
    t.c_ispeed = static_cast<speed_t>(bps);
    t.c_ospeed = static_cast<speed_t>(bps);
  }

  static void on_ready(void* ctx, short) { static_cast<TtyLine*>(ctx)->service(); }

  // A device that went away (unplugged, the other end of a pty closed) has no carrier any more and
  // is no longer watched, so that its endless error reports cannot keep the time slice awake.
  void service() {
    if (gone_) return;
    if (!drain_into(fd_, rx_) || (!tx_.empty() && !flush_from(fd_, tx_))) {
      gone_ = true;
      tx_.clear();
    }
    update_watch();
  }

  void update_watch() {
    short ev = (!released_ && rx_.size() < kReceiveBufferLimit) ? POLLIN : 0;
    if (!tx_.empty()) ev |= POLLOUT;
    if (gone_) ev = 0;
    watch_update(watch_, ev);
  }

  int fd_;
  bool clocal_;
  bool released_ = false;
  bool gone_ = false;
  int watch_ = -1;
  long speed_ = 9600;
  ByteQueue rx_, tx_;
};

}  // namespace

std::unique_ptr<LineBackend> make_tty_line(const std::string& args, std::string& error) {
  std::string device = args;
  bool clocal = false;
  size_t comma = args.find(',');
  if (comma != std::string::npos) {
    device = args.substr(0, comma);
    std::string opt = args.substr(comma + 1);
    if (opt != "clocal") {
      error = "unknown tty option \"" + opt + "\" (only clocal)";
      return nullptr;
    }
    clocal = true;
  }
  if (device.empty()) {
    error = "tty: wants a device";
    return nullptr;
  }
  int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open " + device + ": " + strerror(errno);
    return nullptr;
  }
  auto line = std::make_unique<TtyLine>(fd, clocal);
  if (!line->configure(error)) return nullptr;
  return line;
}

}  // namespace kvn
