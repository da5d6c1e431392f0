// The virtual modem's outgoing connections.
#include "serial/vmodem_dialler.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <unistd.h>

namespace kvn {

// Dials a name by trying its addresses one at a time. connect_to resolves the name and fills
// addresses_, and connect_next takes entries off the front until a connection is made or under
// way. A descriptor therefore means only that an attempt has begun: outcome tells how it ended,
// and after a failure connect_next can go on with the addresses left.
std::string connect_error(int err) {
  if (err == ECONNREFUSED) return "connection refused";
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

int VmodemDialler::connect_to(const std::string& host, const std::string& port) {
  struct addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  unresolved_ = getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0;
  if (unresolved_) {
    errno = EHOSTUNREACH;
    return -1;
  }
  addresses_.clear();
  for (auto* ai = res; ai; ai = ai->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    addresses_.push_back({ss, ai->ai_addrlen});
  }
  freeaddrinfo(res);
  return connect_next();
}

int VmodemDialler::connect_next() {
  int fd = -1;
  // This is what the caller sees when no address is left; a failing socket or connect call
  // overwrites it.
  errno = EHOSTUNREACH;
  while (fd < 0 && !addresses_.empty()) {
    Address a = addresses_.front();
    addresses_.erase(addresses_.begin());
    fd = socket(a.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a.ss), a.len) != 0 && errno != EINPROGRESS) {
      // close may change errno, so the connection's own error is kept across it.
      int err = errno;
      ::close(fd);
      fd = -1;
      errno = err;
    }
  }
  return fd;
}

int VmodemDialler::outcome(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  return err;
}

}  // namespace kvn
