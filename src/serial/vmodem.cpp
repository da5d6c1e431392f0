// The virtual modem: a Hayes-style command set (serial/vmodem_at.h) over TCP, so that netconfg.inp
// drives it as it would a real modem. Dialling connects to HOST:PORT (or a phone-book number); an
// incoming connection rings until it is answered. While the line is busy the listening socket is
// closed, so that a second caller is refused and its modem reports BUSY.
//
// This file is the modem's state machine (pump and the driver functions); its settings, the
// listening socket, the outgoing connections and the bytes on the wire are in vmodem_options,
// vmodem_listener, vmodem_dialler and vmodem_wire.
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/hostfiles.h"
#include "common/netlog.h"
#include "platform/platform.h"
#include "serial/driver.h"
#include "serial/line.h"
#include "serial/peer_pin.h"
#include "serial/tls_link.h"
#include "serial/vmodem_at.h"
#include "serial/vmodem_dialler.h"
#include "serial/vmodem_listener.h"
#include "serial/vmodem_options.h"
#include "serial/vmodem_wire.h"

namespace kvn {

namespace {

constexpr uint32_t kRingCycleTenths = 30;
constexpr uint32_t kRingBitTenths = 10;
constexpr uint32_t kDialLimitTenths = 500;  // register S7's usual 50 s
constexpr uint32_t kRelistenTenths = 10;
constexpr uint32_t kSecureLimitTenths = 150;  // a caller's TLS handshake before it may ring
// A connection the far modem had no line for is reset as soon as that modem sees it, about one
// round trip after ours completed: CONNECT waits that long (twice the time the connection took,
// and a little more), so such a call is BUSY and never CONNECT followed by a hang-up.
constexpr uint32_t kConfirmExtraTenths = 3;
constexpr uint32_t kConfirmMaxTenths = 20;

// securing: a caller's connection under the tls option, before it rings.
enum class State { idle, securing, ringing, dialing, online };

class VirtualModem : public LineBackend {
 public:
  VirtualModem() : listener_(&VirtualModem::on_listen, this) {}

  bool configure(const std::string& args, std::string& error) {
    if (!parse_vmodem_options(args, options_, error)) return false;
    // The files are read now, so a missing one stops the start instead of the first call.
    if (options_.call.tls || !options_.tls_files.cert.empty()) {
      tls_ctx_ = make_tls_context(options_.tls_files, error);
      if (!tls_ctx_) return false;
    }
    return listen(error);
  }

  ~VirtualModem() override {
    for (int fd : waiting_) ::close(fd);
    drop_connection();
    listener_.stop();
  }

  void init() override {
    released_ = false;
    update_conn_watch();
  }
  // While a program has the line, its bytes stay in the kernel for that program to read.
  void deinit() override {
    released_ = true;
    update_conn_watch();
  }

  // DTR low hangs a call up; a caller still ringing keeps ringing, as on a phone line.
  void set_dtr(bool on) override {
    if (on) return;
    if (state_ == State::online || state_ == State::dialing) {
      drop_connection();
      carrier_tail_ = 0;
      become_idle();
    }
  }

  void purge_output() override { tx_.clear(); update_conn_watch(); }

  uint16_t status() override {
    pump();
    uint16_t s = 0;
    if (!rx_.empty()) s |= kStatusCharReady;
    if (tx_.empty()) s |= kStatusOutputEmpty;
    if (state_ == State::online || carrier_tail_ > 0) s |= kStatusCarrier;
    if (state_ == State::ringing && (monotonic_tenths() - ring_start_) % kRingCycleTenths < kRingBitTenths)
      s |= kStatusRing;
    return s;
  }

  int buffered() const override { return static_cast<int>(rx_.size()); }

  int read(uint8_t* buf, int n) override {
    pump();
    size_t k = rx_.pop(buf, static_cast<size_t>(n));
    carrier_tail_ -= k < carrier_tail_ ? k : carrier_tail_;
    if (k) update_conn_watch();
    return static_cast<int>(k);
  }

  int write(const uint8_t* buf, int n) override {
    pump();
    if (state_ == State::online) {
      size_t room = kTransmitBufferSize - tx_.size();
      size_t k = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
      tx_.push(buf, k);
      send_data();
      return static_cast<int>(k);
    }
    for (int i = 0; i < n; ++i) command_char(buf[i]);
    return n;
  }

  void set_speed(long bps) override { dte_speed_ = bps; }
  long speed() const override { return dte_speed_; }
  uint16_t line_info() const override { return kLineOutputSeen | kLineNoPhysicalModem | kLineReliable; }
  // Unthrottled, a call's bytes go as fast as the network carries them, whatever speed it shows.
  long pace_bps() const override { return options_.throttle ? connect_speed() : kLineUnpaced; }
  // A telnet or TLS call is no plain byte stream: no program can be handed its socket.
  int fd() const override { return state_ == State::online && wire_.byte_stream() ? conn_ : -1; }
  int listen_port() const override { return listener_.bound_port(); }

  int lines() const override { return options_.lines; }

  int take_caller() override {
    if (waiting_.empty()) return -1;
    int fd = waiting_.front();
    waiting_.erase(waiting_.begin());
    return fd;
  }

  // The listener stays closed while every line is in use, so a caller beyond them is refused by
  // the kernel, and one it had already taken is reset at once: BUSY either way.
  void set_lines_busy(int busy) override {
    lines_busy_ = busy;
    if (busy + static_cast<int>(waiting_.size()) >= options_.lines) {
      listener_.stop();
    } else if (!listener_.listening()) {
      std::string ignored;
      if (!listen(ignored)) relisten_at_ = monotonic_tenths();
    }
  }

  void become_line(int caller) override {
    one_line_ = true;
    listener_.close_only();
    for (int fd : waiting_) ::close(fd);
    waiting_.clear();
    if (caller >= 0) take_call(caller);
  }

  std::string take_failure_reason() override {
    std::string r;
    r.swap(failure_);
    return r;
  }
  PeerCertificate peer_certificate() const override {
    return state_ == State::online ? wire_.peer() : PeerCertificate{};
  }
  std::string pinned_peer(const std::string& dial_string, const std::string& node_id) const override {
    return phonebook_pin(options_.phonebook, dial_string, node_id);
  }

  int pump() override {
    uint32_t now = monotonic_tenths();
    switch (state_) {
      case State::securing:
        if (now - ring_start_ >= kSecureLimitTenths) drop_caller("took too long");
        return 100;
      case State::ringing:
        ring(now);
        return 100;
      case State::dialing:
        if (confirming_) {
          confirm_call(now);
          return 10;
        }
        if (now - dial_start_ >= kDialLimitTenths) {
          failure_ = dial_where_ + ": no answer";
          end_dial(ModemResult::no_carrier);
        }
        return 100;
      case State::online:
        if (options_.throttle && !tx_.empty()) {
          send_data();
          return 10;
        }
        return -1;
      case State::idle:
        if (one_line_) return -1;
        if (options_.lines > 1 && lines_busy_ + static_cast<int>(waiting_.size()) >= options_.lines)
          return 1000;
        if (!listener_.listening() && now - relisten_at_ >= kRelistenTenths) {
          std::string ignored;
          if (!listen(ignored)) relisten_at_ = now;
        }
        return listener_.listening() ? -1 : 1000;
    }
    return -1;
  }

 private:
  // ---- the connection ---------------------------------------------------------------------------

  // One line: the kernel completes one caller's connection at most before the modem takes it. A
  // networker busy after a call (storing what it brought) takes nobody for a while: the one
  // queued caller is answered once it comes back, and the others' connections are not completed
  // until the listener is closed for that call, so they hear BUSY. With a longer queue they
  // completed too, passed the dialler's wait for a reset, said CONNECT, and were reset when the
  // first was taken: "Didn't stabilize". Several lines: the networker takes callers at once.
  bool listen(std::string& error) {
    return listener_.start(options_.listen_host, options_.listen_service, error, options_.lines == 1 ? 0 : 4);
  }

  static void on_listen(void* ctx, short) { static_cast<VirtualModem*>(ctx)->incoming(); }

  void incoming() {
    int fd = listener_.accept_caller();
    if (fd < 0) return;
    if (options_.lines > 1 && !one_line_) {
      // Handed on as it is: the line that takes it answers it.
      waiting_.push_back(fd);
      set_lines_busy(lines_busy_);
      return;
    }
    if (state_ != State::idle) {
      VmodemListener::refuse(fd);
      listener_.refuse_waiting();
      return;
    }
    listener_.stop();
    take_call(fd);
  }

  void take_call(int fd) {
    adopt_connection(fd, 0);
    wire_.begin(options_.call);
    ring_start_ = monotonic_tenths();
    rings_ = 0;
    if (options_.call.tls) {
      std::string error;
      if (!wire_.secure(tls_ctx_, conn_, true, "", error)) {
        drop_caller(error);
        return;
      }
      state_ = State::securing;
      secure_caller();
      return;
    }
    state_ = State::ringing;
    ring(ring_start_);
  }

  // A caller under the tls option rings only once its certificate has been checked.
  void secure_caller() {
    int r = wire_.handshake();
    if (r < 0) {
      drop_caller(wire_.tls_error());
    } else if (r > 0) {
      state_ = State::ringing;
      ring_start_ = monotonic_tenths();
      ring(ring_start_);
    } else {
      update_conn_watch();
    }
  }

  void drop_caller(const std::string& why) {
    say_error("virtual modem: TLS caller refused: %s\n", why.c_str());
    // No call is under way that could report it: the refusal goes to the net log itself.
    if (log) netlog_event(*log, kEvText, "TLS caller refused: %s", why.c_str());
    drop_connection();
    become_idle();
  }

  void adopt_connection(int fd, short extra_events) {
    conn_ = fd;
    int one = 1;
    setsockopt(conn_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Watch w;
    w.fd = conn_;
    w.events = static_cast<short>(POLLIN | extra_events);
    w.ready = &VirtualModem::on_conn;
    w.ctx = this;
    conn_watch_ = watch_add(w);
  }

  // The descriptor and its watch go; what the call was carried as stays with the wire.
  void close_connection() {
    watch_remove(conn_watch_);
    conn_watch_ = -1;
    ::close(conn_);
    conn_ = -1;
  }

  void drop_connection() {
    if (conn_ < 0) return;
    close_connection();
    tx_.clear();
    wire_.end();
  }

  void become_idle() {
    state_ = State::idle;
    if (one_line_ || options_.lines > 1) return;  // the networker decides when to listen
    std::string ignored;
    if (!listen(ignored)) relisten_at_ = monotonic_tenths();
  }

  static void on_conn(void* ctx, short revents) { static_cast<VirtualModem*>(ctx)->service(revents); }

  void service(short) {
    switch (state_) {
      case State::dialing: dial_progress(); break;
      case State::securing: secure_caller(); break;
      case State::ringing: drop_early_bytes(); break;
      case State::online:
        if (!wire_.receive(conn_, rx_, true)) {
          peer_gone();
          return;
        }
        send_data();
        break;
      case State::idle: break;
    }
  }

  void update_conn_watch() {
    if (conn_ < 0) return;
    short ev = 0;
    // Once connected, a TLS handshake waits for what the session asks (below), not for POLLOUT.
    if (state_ == State::dialing && !wire_.secured()) ev = confirming_ ? POLLIN : POLLOUT;
    if (state_ == State::ringing) ev = POLLIN;
    if (state_ == State::online && !released_) {
      if (rx_.size() < kReceiveBufferLimit) ev |= POLLIN;
      if ((!tx_.empty() && !options_.throttle) || wire_.wire_pending()) ev |= POLLOUT;
    }
    if (state_ != State::idle) ev |= wire_.tls_events();
    watch_update(conn_watch_, ev);
  }

  void peer_gone() {
    carrier_tail_ = rx_.size();
    drop_connection();
    become_idle();
    result(ModemResult::no_carrier);
  }

  // ---- ringing and answering --------------------------------------------------------------------

  // A caller who hangs up before the answer just stops the ringing.
  void drop_early_bytes() {
    ByteQueue junk;
    if (!wire_.receive(conn_, junk, false)) {
      drop_connection();
      become_idle();
    }
  }

  void ring(uint32_t now) {
    while (state_ == State::ringing && rings_ * kRingCycleTenths <= now - ring_start_) {
      ++rings_;
      result(ModemResult::ring);
      if (commands_.auto_answer() > 0 && rings_ >= static_cast<uint32_t>(commands_.auto_answer())) answer();
    }
  }

  void answer() {
    if (state_ != State::ringing) {
      result(ModemResult::no_carrier);
      return;
    }
    drop_early_bytes();
    if (conn_ < 0) {
      result(ModemResult::no_carrier);
      return;
    }
    go_online();
  }

  void go_online() {
    state_ = State::online;
    wire_.start_data();
    carrier_tail_ = 0;
    pace_last_ = monotonic_tenths();
    pace_tokens_ = 0;
    result(ModemResult::connect);
    update_conn_watch();
  }

  // ---- dialling ---------------------------------------------------------------------------------

  // A ringing line gives no dial tone; the caller keeps ringing and can still be answered (two
  // nodes calling each other at once must not lose the incoming call, nor leak its connection).
  void dial(const std::string& raw) {
    if (state_ == State::ringing || state_ == State::securing) {
      result(ModemResult::no_dialtone);
      return;
    }
    std::string target = dial_target(raw);
    failure_.clear();
    std::string host, port;
    PhoneBookEntry entry;
    entry.call = options_.call;
    entry.tls_files = options_.tls_files;
    dial_ctx_ = tls_ctx_;
    if (!split_host_port(target, host, port)) {
      int looked = look_up_number(options_.phonebook, target, entry);
      if (looked < 0 || !split_host_port(entry.where, host, port)) {
        failure_ = looked < 0 ? target + ": not HOST:PORT, and no phone book to look it up in"
                   : looked == 0 ? target + ": not in the phone book " + options_.phonebook
                                 : target + ": the phone book's address " + entry.where + " is not HOST:PORT";
        result(looked < 0 ? ModemResult::no_dialtone : ModemResult::no_carrier);
        return;
      }
    }
    // A pinned certificate can only be checked on a TLS call.
    if (!entry.peer.empty() && !entry.call.tls) {
      say_error("virtual modem: %s: peer= needs tls\n", target.c_str());
      result(ModemResult::no_carrier);
      return;
    }
    dial_pin_ = entry.peer;
    const TlsFiles& files = entry.tls_files;
    const TlsFiles& own = options_.tls_files;
    if (entry.call.tls && (!dial_ctx_ || files.cert != own.cert || files.key != own.key || files.ca != own.ca)) {
      std::string error;
      dial_ctx_ = make_tls_context(files, error);
      if (!dial_ctx_) {
        say_error("virtual modem: %s: %s\n", target.c_str(), error.c_str());
        failure_ = target + ": " + error;
        result(ModemResult::no_carrier);
        return;
      }
    }
    listener_.stop();
    dial_host_ = host;
    dial_where_ = target;
    int fd = dialler_.connect_to(host, port);
    if (fd < 0) {
      failure_ = dial_where_ + ": " + (dialler_.unresolved() ? "name not resolved" : connect_error(errno));
      ModemResult r = errno == ECONNREFUSED ? ModemResult::busy : ModemResult::no_carrier;
      become_idle();
      result(r);
      return;
    }
    adopt_connection(fd, POLLOUT);
    wire_.begin(entry.call);
    state_ = State::dialing;
    dial_start_ = monotonic_tenths();
    update_conn_watch();
  }

  void dial_progress() {
    if (wire_.secured()) {
      secure_call();
      return;
    }
    if (confirming_) {
      confirm_call(monotonic_tenths());
      return;
    }
    int err = VmodemDialler::outcome(conn_);
    if (err == 0) {
      uint32_t now = monotonic_tenths();
      confirming_ = true;
      confirm_start_ = now;
      confirm_tenths_ = std::min(kConfirmMaxTenths, 2 * (now - dial_start_) + kConfirmExtraTenths);
      update_conn_watch();
      return;
    }
    if (dialler_.more() && retry_dial()) return;
    failure_ = dial_where_ + ": " + connect_error(err);
    // A reset: the far modem took the connection and refused it before we looked.
    end_dial(err == ECONNREFUSED || err == ECONNRESET ? ModemResult::busy : ModemResult::no_carrier);
  }

  // The connection is up: a reset or close from the far side within the wait is BUSY; its first
  // byte, or the wait passing quietly, means the far modem took the call.
  void confirm_call(uint32_t now) {
    uint8_t c;
    ssize_t r = recv(conn_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      failure_ = dial_where_ + ": " + (r == 0 ? "the far side hung up at once" : connect_error(errno));
      end_dial(ModemResult::busy);
      return;
    }
    if (r < 0 && now - confirm_start_ < confirm_tenths_) return;
    confirming_ = false;
    connected();
  }

  void connected() {
    if (wire_.options().tls) {
      std::string error;
      if (!wire_.secure(dial_ctx_, conn_, false, dial_host_, error)) {
        say_error("virtual modem: %s\n", error.c_str());
        failure_ = dial_where_ + ": " + error;
        end_dial(ModemResult::no_carrier);
        return;
      }
      secure_call();
      return;
    }
    go_online();
  }

  // The next address of the name dialled, on the same call.
  bool retry_dial() {
    close_connection();
    int fd = dialler_.connect_next();
    if (fd < 0) return false;
    adopt_connection(fd, POLLOUT);
    return true;
  }

  // The called side's certificate must be good (and the one the phone book pins, if it pins one)
  // before the modem says CONNECT.
  void secure_call() {
    int r = wire_.handshake();
    if (r > 0 && !dial_pin_.empty() && !peer_matches(dial_pin_, wire_.peer())) {
      say_error("virtual modem: TLS with %s failed: its certificate is not the one pinned (peer=%s)\n",
                dial_host_.c_str(), dial_pin_.c_str());
      failure_ = "TLS with " + dial_host_ + " failed: its certificate is not the one pinned (peer=" +
                 dial_pin_ + ")";
      end_dial(ModemResult::no_carrier);
    } else if (r > 0) {
      go_online();
    } else if (r < 0) {
      say_error("virtual modem: TLS with %s failed: %s\n", dial_host_.c_str(), wire_.tls_error().c_str());
      failure_ = "TLS with " + dial_host_ + " failed: " + wire_.tls_error();
      end_dial(ModemResult::no_carrier);
    } else {
      update_conn_watch();
    }
  }

  void end_dial(ModemResult r) {
    confirming_ = false;
    drop_connection();
    become_idle();
    result(r);
  }

  // ---- data mode ----------------------------------------------------------------------------------

  void send_data() {
    if (conn_ < 0 || (tx_.empty() && !wire_.wire_pending())) return;
    size_t limit = options_.throttle ? pace_allowance() : SIZE_MAX;
    size_t before = tx_.size();
    if (!wire_.send(conn_, tx_, limit)) {
      peer_gone();
      return;
    }
    if (options_.throttle) pace_tokens_ -= before - tx_.size();
    update_conn_watch();
  }

  // A token bucket filled at speed / 10 bytes a second, holding at most a tenth's worth, so an idle
  // line earns no burst.
  size_t pace_allowance() {
    uint32_t now = monotonic_tenths();
    uint64_t per_tenth = static_cast<uint64_t>(connect_speed() / 100) + 1;
    uint64_t elapsed = now - pace_last_;
    pace_last_ = now;
    pace_tokens_ = elapsed >= 10 ? per_tenth : std::min<uint64_t>(per_tenth, pace_tokens_ + elapsed * per_tenth);
    return static_cast<size_t>(pace_tokens_);
  }

  long connect_speed() const { return options_.fixed_speed ? options_.fixed_speed : dte_speed_; }

  // ---- command mode ---------------------------------------------------------------------------

  void command_char(uint8_t c) {
    if (state_ == State::dialing) {  // a key pressed while dialling aborts the call
      end_dial(ModemResult::no_carrier);
      return;
    }
    std::string out;
    ModemAction action = commands_.take(c, out);
    to_terminal(out);
    if (action.kind == ModemAction::dial) dial(action.number);
    if (action.kind == ModemAction::answer) answer();
  }

  void to_terminal(const std::string& s) {
    rx_.push(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }

  void result(ModemResult r) {
    std::string out;
    commands_.result(r, connect_speed(), out);
    to_terminal(out);
  }

  VmodemOptions options_;
  std::shared_ptr<TlsContext> tls_ctx_;   // of KVN_COMn's files: calls taken, and calls made
  std::shared_ptr<TlsContext> dial_ctx_;  // of the call being dialled (a phone-book line's files)
  VmodemListener listener_;
  VmodemDialler dialler_;
  std::string dial_host_;
  std::string dial_where_;  // what was dialled, as the reasons name it
  std::string failure_;     // why the last dial failed, until the call set-up takes it
  std::string dial_pin_;  // the certificate the called side must present (empty: any the CA signed)
  WireCodec wire_;  // how the call in progress travels

  State state_ = State::idle;
  ModemCommands commands_;
  bool released_ = false;
  // Several lines: callers taken from the listener, not yet handed to a line, and the lines in
  // use; one_line_: this modem is one of those lines.
  std::vector<int> waiting_;
  int lines_busy_ = 0;
  bool one_line_ = false;
  int conn_ = -1, conn_watch_ = -1;
  uint32_t relisten_at_ = 0;
  uint32_t ring_start_ = 0;
  uint32_t rings_ = 0;
  uint32_t dial_start_ = 0;
  bool confirming_ = false;  // connected, CONNECT not yet said (confirm_call)
  uint32_t confirm_start_ = 0, confirm_tenths_ = 0;
  uint32_t pace_last_ = 0;
  uint64_t pace_tokens_ = 0;
  size_t carrier_tail_ = 0;  // bytes of an ended call still unread: the carrier lasts until then
  long dte_speed_ = 2400;
  ByteQueue rx_, tx_;
};

}  // namespace

std::unique_ptr<LineBackend> make_virtual_modem(const std::string& args, std::string& error) {
  auto m = std::make_unique<VirtualModem>();
  if (!m->configure(args, error)) return nullptr;
  return m;
}

}  // namespace kvn
