// The virtual modem: a Hayes-style command set (serial/vmodem_at.h) over TCP, so that netconfg.inp
// drives it as it would a real modem. Dialling connects to HOST:PORT (or a phone-book number); an incoming connection
// rings until it is answered. While the line is busy the listening socket is closed, so that a
// second caller is refused and its modem reports BUSY.
#include <arpa/inet.h>
#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/hostfiles.h"
#include "platform/platform.h"
#include "serial/driver.h"
#include "serial/line.h"
#include "serial/vmodem_at.h"
#include "serial/telnet.h"
#include "serial/tls_link.h"

namespace kvn {

namespace {

constexpr uint32_t kRingCycleTenths = 30;
constexpr uint32_t kRingBitTenths = 10;
constexpr uint32_t kDialLimitTenths = 500;  // register S7's usual 50 s
constexpr uint32_t kRelistenTenths = 10;
constexpr uint32_t kSecureLimitTenths = 150;  // a caller's TLS handshake before it may ring

// securing: a caller's connection under the tls option, before it rings.
enum class State { idle, securing, ringing, dialing, online };

// How one call is carried besides its TCP connection.
struct CallOptions {
  bool telnet = false;
  bool tls = false;
};

bool split_host_port(const std::string& s, std::string& host, std::string& port) {
  size_t colon = s.rfind(':');
  if (colon == std::string::npos || colon + 1 >= s.size()) return false;
  host = s.substr(0, colon);
  port = s.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  for (char c : port) {
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  }
  return !host.empty() && atol(port.c_str()) <= 65535;
}

std::string digits_of(const std::string& s) {
  std::string d;
  for (char c : s) {
    if (isdigit(static_cast<unsigned char>(c))) d += c;
  }
  return d;
}

int close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
  return -1;
}

class VirtualModem : public LineBackend {
 public:
  bool configure(const std::string& args, std::string& error) {
    size_t pos = 0;
    while (pos <= args.size()) {
      size_t comma = args.find(',', pos);
      std::string item = args.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
      if (!option(item, error)) return false;
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
    if (listen_host_.empty()) {
      error = "the virtual modem needs listen=ADDR:PORT";
      return false;
    }
    // The files are read now, so a missing one stops the start instead of the first call.
    if (listen_options_.tls || !tls_files_.cert.empty()) {
      tls_ctx_ = make_tls_context(tls_files_, error);
      if (!tls_ctx_) return false;
    }
    return start_listening(error);
  }

  ~VirtualModem() override {
    drop_connection();
    stop_listening();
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
  uint16_t line_info() const override { return kLineOutputSeen | kLineNoPhysicalModem; }
  // A telnet or TLS call is no plain byte stream: no program can be handed its socket.
  int fd() const override {
    return state_ == State::online && !call_.telnet && !call_.tls ? conn_ : -1;
  }
  int listen_port() const override { return bound_port_; }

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
        if (now - dial_start_ >= kDialLimitTenths) end_dial(ModemResult::no_carrier);
        return 100;
      case State::online:
        if (throttle_ && !tx_.empty()) {
          send_data();
          return 10;
        }
        return -1;
      case State::idle:
        if (listen_ < 0 && now - relisten_at_ >= kRelistenTenths) {
          std::string ignored;
          if (!start_listening(ignored)) relisten_at_ = now;
        }
        return listen_ < 0 ? 1000 : -1;
    }
    return -1;
  }

 private:
  bool option(const std::string& item, std::string& error) {
    if (item.compare(0, 7, "listen=") == 0) {
      if (!split_host_port(item.substr(7), listen_host_, listen_service_)) {
        error = "listen= wants ADDR:PORT, not \"" + item.substr(7) + "\"";
        return false;
      }
      return true;
    }
    if (item.compare(0, 10, "phonebook=") == 0 && item.size() > 10) {
      phonebook_ = item.substr(10);
      return true;
    }
    if (item.compare(0, 6, "speed=") == 0) {
      char* end = nullptr;
      long v = strtol(item.c_str() + 6, &end, 10);
      if (v <= 0 || *end) {
        error = "speed= wants a number of bits per second, not \"" + item.substr(6) + "\"";
        return false;
      }
      fixed_speed_ = v;
      return true;
    }
    if (item == "throttle") {
      throttle_ = true;
      return true;
    }
    if (call_option(item, listen_options_) || tls_file(item, tls_files_)) return true;
    error = "unknown virtual modem option \"" + item + "\"";
    return false;
  }

  // telnet and tls: for every call, in and out (KVN_COMn), or for calls to one number (its
  // phone-book line).
  static bool call_option(const std::string& item, CallOptions& o) {
    if (item == "telnet") o.telnet = true;
    if (item == "tls") o.tls = true;
    return item == "telnet" || item == "tls";
  }

  static bool tls_file(const std::string& item, TlsFiles& files) {
    std::string* field = item.compare(0, 5, "cert=") == 0  ? &files.cert
                         : item.compare(0, 4, "key=") == 0 ? &files.key
                         : item.compare(0, 3, "ca=") == 0  ? &files.ca
                                                           : nullptr;
    if (field) *field = item.substr(item.find('=') + 1);
    return field != nullptr;
  }

  // ---- sockets ----------------------------------------------------------------------------------

  bool start_listening(std::string& error) {
    struct addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    std::string service = bound_port_ ? std::to_string(bound_port_) : listen_service_;
    int rc = getaddrinfo(listen_host_.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) {
      error = "cannot resolve " + listen_host_ + ": " + gai_strerror(rc);
      return false;
    }
    int fd = -1;
    int err = 0;
    for (auto* ai = res; ai && fd < 0; ai = ai->ai_next) {
      fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      int one = 1, zero = 0;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      // listen=[::]:PORT takes IPv4 callers too, whatever the system's default.
      if (ai->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd, 4) != 0) {
        err = errno;
        fd = close_quietly(fd);
      }
    }
    freeaddrinfo(res);
    if (fd < 0) {
      error = "cannot listen on " + listen_host_ + ":" + service + ": " + strerror(err);
      return false;
    }
    struct sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      bound_port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                   : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }
    listen_ = fd;
    Watch w;
    w.fd = listen_;
    w.events = POLLIN;
    w.ready = &VirtualModem::on_listen;
    w.ctx = this;
    listen_watch_ = watch_add(w);
    return true;
  }

  void stop_listening() {
    if (listen_ < 0) return;
    refuse_waiting_callers();
    watch_remove(listen_watch_);
    listen_watch_ = -1;
    listen_ = close_quietly(listen_);
  }

  void refuse_waiting_callers() {
    int fd;
    while ((fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) ::close(fd);
  }

  static void on_listen(void* ctx, short) { static_cast<VirtualModem*>(ctx)->incoming(); }

  void incoming() {
    if (listen_ < 0) return;
    int fd = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    if (state_ != State::idle) {
      ::close(fd);
      return;
    }
    adopt_connection(fd, 0);
    stop_listening();
    call_ = listen_options_;
    ring_start_ = monotonic_tenths();
    rings_ = 0;
    if (call_.tls) {
      std::string error;
      tls_link_ = TlsLink::make(tls_ctx_, conn_, true, "", error);
      if (!tls_link_) {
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
    int r = tls_link_->handshake();
    if (r < 0) {
      drop_caller(tls_link_->error());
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

  void drop_connection() {
    if (conn_ < 0) return;
    watch_remove(conn_watch_);
    conn_watch_ = -1;
    conn_ = close_quietly(conn_);
    tx_.clear();
    wire_tx_.clear();
    tls_link_.reset();
    call_ = CallOptions{};
  }

  void become_idle() {
    state_ = State::idle;
    std::string ignored;
    if (!start_listening(ignored)) relisten_at_ = monotonic_tenths();
  }

  static void on_conn(void* ctx, short revents) { static_cast<VirtualModem*>(ctx)->service(revents); }

  void service(short revents) {
    switch (state_) {
      case State::dialing: dial_progress(); break;
      case State::securing: secure_caller(); break;
      case State::ringing: drop_early_bytes(); break;
      case State::online:
        if (!receive(rx_)) {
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
    if (state_ == State::dialing && !tls_link_) ev = POLLOUT;
    if (state_ == State::ringing) ev = POLLIN;
    if (state_ == State::online && !released_) {
      if (rx_.size() < kReceiveBufferLimit) ev |= POLLIN;
      if ((!tx_.empty() && !throttle_) || !wire_tx_.empty()) ev |= POLLOUT;
    }
    if (tls_link_ && state_ != State::idle) ev |= tls_link_->events();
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
    if (!receive(junk)) {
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
    if (call_.telnet) telnet_.start(wire_tx_);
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
    std::string target;
    for (char c : raw) {
      if (!isspace(static_cast<unsigned char>(c)) && c != ';') target += c;
    }
    if (!target.empty() && (toupper(target[0]) == 'T' || toupper(target[0]) == 'P')) target.erase(0, 1);
    std::string host, port;
    CallOptions options = listen_options_;
    TlsFiles files = tls_files_;
    dial_ctx_ = tls_ctx_;
    if (!split_host_port(target, host, port)) {
      std::string entry;
      int looked = look_up(target, entry, options, files);
      if (looked < 0 || !split_host_port(entry, host, port)) {
        result(looked < 0 ? ModemResult::no_dialtone : ModemResult::no_carrier);
        return;
      }
    }
    if (options.tls && (!dial_ctx_ || files.cert != tls_files_.cert || files.key != tls_files_.key ||
                        files.ca != tls_files_.ca)) {
      std::string error;
      dial_ctx_ = make_tls_context(files, error);
      if (!dial_ctx_) {
        say_error("virtual modem: %s: %s\n", target.c_str(), error.c_str());
        result(ModemResult::no_carrier);
        return;
      }
    }
    stop_listening();
    dial_host_ = host;
    int fd = connect_to(host, port);
    if (fd < 0) {
      ModemResult r = errno == ECONNREFUSED ? ModemResult::busy : ModemResult::no_carrier;
      become_idle();
      result(r);
      return;
    }
    adopt_connection(fd, POLLOUT);
    call_ = options;
    state_ = State::dialing;
    dial_start_ = monotonic_tenths();
    update_conn_watch();
  }

  // The phone book's HOST:PORT for a number, and what its line adds after it for calls to that
  // number ("telnet", "tls", the TLS files "cert=", "key=", "ca="): 1 found, 0 not in the book,
  // -1 no book to look in.
  int look_up(const std::string& number, std::string& entry, CallOptions& options, TlsFiles& files) {
    std::string want = digits_of(number);
    if (phonebook_.empty() || want.empty()) return -1;
    std::ifstream in(phonebook_);
    if (!in) return -1;
    std::string num, where;
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string a, b, extra;
      if (!(words >> a >> b)) continue;
      if (digits_of(a) == want) {
        entry = b;
        while (words >> extra) call_option(extra, options) || tls_file(extra, files);
        return 1;
      }
    }
    return 0;
  }

  // Starts a non-blocking connection to the first address of `host` that takes one; the others
  // are kept, so that a name with an IPv6 and an IPv4 address is still reached when one of them
  // does not answer. -1 with errno when every address failed at once.
  int connect_to(const std::string& host, const std::string& port) {
    struct addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) {
      errno = EHOSTUNREACH;
      return -1;
    }
    dial_addresses_.clear();
    for (auto* ai = res; ai; ai = ai->ai_next) {
      sockaddr_storage ss{};
      std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
      dial_addresses_.push_back({ss, ai->ai_addrlen});
    }
    freeaddrinfo(res);
    return connect_next();
  }

  int connect_next() {
    int fd = -1;
    errno = EHOSTUNREACH;
    while (fd < 0 && !dial_addresses_.empty()) {
      Address a = dial_addresses_.front();
      dial_addresses_.erase(dial_addresses_.begin());
      fd = socket(a.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a.ss), a.len) != 0 && errno != EINPROGRESS) {
        int err = errno;
        fd = close_quietly(fd);
        errno = err;
      }
    }
    return fd;
  }

  void dial_progress() {
    if (tls_link_) {
      secure_call();
      return;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(conn_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0 && call_.tls) {
      std::string error;
      tls_link_ = TlsLink::make(dial_ctx_, conn_, false, dial_host_, error);
      if (!tls_link_) {
        say_error("virtual modem: %s\n", error.c_str());
        end_dial(ModemResult::no_carrier);
        return;
      }
      secure_call();
      return;
    }
    if (err == 0) {
      go_online();
      return;
    }
    if (!dial_addresses_.empty() && retry_dial()) return;
    end_dial(err == ECONNREFUSED ? ModemResult::busy : ModemResult::no_carrier);
  }

  // The next address of the name dialled, on the same call.
  bool retry_dial() {
    CallOptions options = call_;
    watch_remove(conn_watch_);
    conn_watch_ = -1;
    conn_ = close_quietly(conn_);
    int fd = connect_next();
    if (fd < 0) return false;
    adopt_connection(fd, POLLOUT);
    call_ = options;
    return true;
  }

  // The called side's certificate must be good before the modem says CONNECT.
  void secure_call() {
    int r = tls_link_->handshake();
    if (r > 0) {
      go_online();
    } else if (r < 0) {
      say_error("virtual modem: TLS with %s failed: %s\n", dial_host_.c_str(),
                tls_link_->error().c_str());
      end_dial(ModemResult::no_carrier);
    } else {
      update_conn_watch();
    }
  }

  void end_dial(ModemResult r) {
    drop_connection();
    become_idle();
    result(r);
  }

  // ---- data mode ----------------------------------------------------------------------------------

  void send_data() {
    if (conn_ < 0 || (tx_.empty() && wire_tx_.empty())) return;
    size_t limit = throttle_ ? pace_allowance() : SIZE_MAX;
    size_t before = tx_.size();
    bool ok = plain() ? limit == 0 || flush_from(conn_, tx_, limit) : send_wire(limit);
    if (!ok) {
      peer_gone();
      return;
    }
    if (throttle_) pace_tokens_ -= before - tx_.size();
    update_conn_watch();
  }

  // ---- telnet and TLS: the bytes of a call as they travel -------------------------------------

  bool plain() const { return !call_.telnet && !tls_link_; }

  // Up to `limit` data bytes become wire bytes (IAC doubled under telnet), then the wire bytes go
  // out through TLS or the socket. Wire bytes are never purged: a half-sent escape or TLS record
  // would garble the rest of the call.
  bool send_wire(size_t limit) {
    size_t n = std::min(limit, tx_.size());
    if (n > 0) {
      std::vector<uint8_t> data(n);
      tx_.pop(data.data(), n);
      if (call_.telnet) {
        TelnetCodec::encode(data.data(), n, wire_tx_);
      } else {
        wire_tx_.push(data.data(), n);
      }
    }
    return tls_link_ ? tls_link_->write_from(wire_tx_) : flush_from(conn_, wire_tx_);
  }

  // What the connection brings, as data; false when the peer has gone.
  bool receive(ByteQueue& q) {
    if (plain()) return drain_into(conn_, q);
    ByteQueue raw;
    bool alive = tls_link_ ? tls_link_->read_into(raw, kReceiveBufferLimit) : drain_into(conn_, raw);
    if (call_.telnet && state_ == State::online) {
      telnet_.decode(raw.data(), raw.size(), q, wire_tx_);
      if (!wire_tx_.empty() && !(tls_link_ ? tls_link_->write_from(wire_tx_) : flush_from(conn_, wire_tx_))) {
        return false;
      }
    } else {
      while (!raw.empty()) {
        uint8_t b[4096];
        size_t k = raw.pop(b, sizeof b);
        q.push(b, k);
      }
    }
    return alive;
  }

  // A token bucket filled at speed / 10 bytes a second, holding at most a tenth's worth, so an idle
  // line earns no burst.
  size_t pace_allowance() {
    uint32_t now = monotonic_tenths();
    uint64_t per_tenth = static_cast<uint64_t>((fixed_speed_ ? fixed_speed_ : dte_speed_) / 100) + 1;
    uint64_t elapsed = now - pace_last_;
    pace_last_ = now;
    pace_tokens_ = elapsed >= 10 ? per_tenth : std::min<uint64_t>(per_tenth, pace_tokens_ + elapsed * per_tenth);
    return static_cast<size_t>(pace_tokens_);
  }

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
    commands_.result(r, fixed_speed_ ? fixed_speed_ : dte_speed_, out);
    to_terminal(out);
  }

  std::string listen_host_, listen_service_, phonebook_;
  CallOptions listen_options_;  // telnet and tls of KVN_COMn
  TlsFiles tls_files_;
  std::shared_ptr<TlsContext> tls_ctx_;   // of KVN_COMn's files: calls taken, and calls made
  std::shared_ptr<TlsContext> dial_ctx_;  // of the call being dialled (a phone-book line's files)
  struct Address {
    sockaddr_storage ss;
    socklen_t len;
  };
  std::vector<Address> dial_addresses_;  // the addresses of the name dialled not yet tried
  std::string dial_host_;
  CallOptions call_;  // of the call in progress
  std::unique_ptr<TlsLink> tls_link_;
  TelnetCodec telnet_;
  ByteQueue wire_tx_;  // bytes as they travel (escaped, or for TLS), not yet taken by the socket
  long fixed_speed_ = 0;
  bool throttle_ = false;
  int bound_port_ = 0;

  State state_ = State::idle;
  ModemCommands commands_;
  bool released_ = false;
  int listen_ = -1, listen_watch_ = -1;
  int conn_ = -1, conn_watch_ = -1;
  uint32_t relisten_at_ = 0;
  uint32_t ring_start_ = 0;
  uint32_t rings_ = 0;
  uint32_t dial_start_ = 0;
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
