// The bytes of a virtual-modem call as they travel.
#include "serial/vmodem_wire.h"

#include <algorithm>
#include <vector>

namespace kvn {

void WireCodec::end() {
  wire_tx_.clear();
  tls_.reset();
  call_ = CallOptions{};
}

bool WireCodec::secure(const std::shared_ptr<TlsContext>& ctx, int fd, bool server,
                       const std::string& peer_name, std::string& error) {
  tls_ = TlsLink::make(ctx, fd, server, peer_name, error);
  return tls_ != nullptr;
}

void WireCodec::start_data() {
  if (call_.telnet) telnet_.start(wire_tx_);
}

// Data bytes become wire bytes (IAC doubled under telnet), then the wire bytes go out through TLS
// or the socket. Wire bytes are never purged: a half-sent escape or TLS record would garble the
// rest of the call.
bool WireCodec::send(int fd, ByteQueue& tx, size_t limit) {
  if (plain()) return limit == 0 || flush_from(fd, tx, limit);
  size_t n = std::min(limit, tx.size());
  if (n > 0) {
    std::vector<uint8_t> data(n);
    tx.pop(data.data(), n);
    if (call_.telnet) {
      TelnetCodec::encode(data.data(), n, wire_tx_);
    } else {
      wire_tx_.push(data.data(), n);
    }
  }
  return flush_wire(fd);
}

bool WireCodec::receive(int fd, ByteQueue& q, bool online) {
  if (plain()) return drain_into(fd, q);
  ByteQueue raw;
  bool alive = tls_ ? tls_->read_into(raw, kReceiveBufferLimit) : drain_into(fd, raw);
  if (call_.telnet && online) {
    telnet_.decode(raw.data(), raw.size(), q, wire_tx_);
    if (!wire_tx_.empty() && !flush_wire(fd)) return false;
  } else {
    while (!raw.empty()) {
      uint8_t b[4096];
      size_t k = raw.pop(b, sizeof b);
      q.push(b, k);
    }
  }
  return alive;
}

}  // namespace kvn
