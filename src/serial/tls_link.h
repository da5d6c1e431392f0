// TLS for the virtual modem's `tls` option: two of our own nodes over the internet, each with a
// certificate and key, each checking the other's certificate against a trust file (and, when
// calling, against the host name or address dialled). This is the line back ends' door to the TLS
// library; only vmodem.cpp uses it.
//
// Owns nothing global: the context belongs to the virtual modem, a link to one call.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "serial/line.h"
#include "serial/peer_pin.h"

namespace kvn {

struct TlsFiles {
  std::string cert, key, ca;  // PEM files: own certificate (chain), its key, the trusted CAs
};

class TlsContext;

// Makes the context from the three files; nullptr with `error` when one cannot be used.
std::shared_ptr<TlsContext> make_tls_context(const TlsFiles& files, std::string& error);

// What is wrong with the three files for the configuration check: missing or unreadable, a key
// that does not belong to the certificate, a certificate or trusted CA that has expired or is not
// valid yet, an own certificate the trust file does not vouch for. Empty when they are good.
std::vector<std::string> check_tls_files(const TlsFiles& files);

// One TLS session over a connected non-blocking socket. Every call takes what the socket gives
// and never blocks; `events` says what the session waits for.
class TlsLink {
 public:
  // `peer_name` not empty: the name or address the certificate of the called side must carry.
  static std::unique_ptr<TlsLink> make(const std::shared_ptr<TlsContext>& ctx, int fd, bool server,
                                       const std::string& peer_name, std::string& error);
  virtual ~TlsLink() = default;
  // 1 the session is up and the peer's certificate checked, 0 under way, -1 failed (error()).
  virtual int handshake() = 0;
  // Reads what the session has into `q`; false when the peer ended the session or it failed.
  virtual bool read_into(ByteQueue& q, size_t limit) = 0;
  // Writes from `q` what the session takes; false when it failed.
  virtual bool write_from(ByteQueue& q) = 0;
  virtual short events() const = 0;  // POLLIN and/or POLLOUT the last call waited for
  virtual std::string error() const = 0;
  // The certificate the peer presented (empty before the handshake is done).
  virtual PeerCertificate peer() const = 0;
};

}  // namespace kvn
