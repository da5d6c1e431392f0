// The bytes of one virtual-modem call as they travel: plain, under telnet (serial/telnet.h) or
// under TLS (serial/tls_link.h), or telnet inside TLS. The modem hands it its data bytes and the
// connection's descriptor; what goes on the wire and what comes off it as data is decided here.
//
// Owns: the call's TLS session, its telnet state and the wire bytes not yet taken by the socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "serial/line.h"
#include "serial/telnet.h"
#include "serial/tls_link.h"
#include "serial/vmodem_options.h"

namespace kvn {

class WireCodec {
 public:
  // A new call carried as `options` say.
  void begin(const CallOptions& options) { call_ = options; }
  // The call is over: its session and unsent wire bytes go.
  void end();
  const CallOptions& options() const { return call_; }
  // A plain byte stream (neither telnet nor TLS asked for): a program may be handed the socket.
  bool byte_stream() const { return !call_.telnet && !call_.tls; }

  // Starts the TLS session over `fd`; false with `error` when it cannot be made.
  bool secure(const std::shared_ptr<TlsContext>& ctx, int fd, bool server, const std::string& peer_name,
              std::string& error);
  bool secured() const { return tls_ != nullptr; }
  // 1 the session is up and the peer checked, 0 under way, -1 failed (tls_error()).
  int handshake() { return tls_->handshake(); }
  std::string tls_error() const { return tls_ ? tls_->error() : std::string(); }
  PeerCertificate peer() const { return tls_ ? tls_->peer() : PeerCertificate{}; }

  // Data mode begins: under telnet the offers go out first.
  void start_data();
  // Up to `limit` bytes of `tx` onto the wire through `fd`; false when the peer has gone.
  bool send(int fd, ByteQueue& tx, size_t limit);
  // What `fd` brings, as data into `q` (telnet decoded once `online`); false when the peer has gone.
  bool receive(int fd, ByteQueue& q, bool online);
  // Wire bytes wait for the socket.
  bool wire_pending() const { return !wire_tx_.empty(); }
  // What the TLS session waits for (0 without one).
  short tls_events() const { return tls_ ? tls_->events() : 0; }

 private:
  bool plain() const { return !call_.telnet && !tls_; }
  bool flush_wire(int fd) { return tls_ ? tls_->write_from(wire_tx_) : flush_from(fd, wire_tx_); }

  CallOptions call_;
  std::unique_ptr<TlsLink> tls_;
  TelnetCodec telnet_;
  ByteQueue wire_tx_;  // bytes as they travel (escaped, or for TLS), not yet taken by the socket
};

}  // namespace kvn
