// The virtual modem's outgoing connections: every address of the name dialled in turn, so that a
// name with an IPv6 and an IPv4 address is still reached when one of them does not answer.
//
// Owns: the addresses of the call being dialled not yet tried (the descriptors it makes belong
// to the modem).
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

namespace kvn {

class VmodemDialler {
 public:
  // Starts a non-blocking connection to the first address of `host` that takes one; -1 with
  // errno when every address failed at once (EHOSTUNREACH when the name has none).
  int connect_to(const std::string& host, const std::string& port);
  // The next address of the same name, or -1 with errno.
  int connect_next();
  bool more() const { return !addresses_.empty(); }
  // The last connect_to failed because the name has no address.
  bool unresolved() const { return unresolved_; }
  // How the connection started on `fd` ended: 0 connected, or the error.
  static int outcome(int fd);

 private:
  struct Address {
    sockaddr_storage ss;
    socklen_t len;
  };
  std::vector<Address> addresses_;
  bool unresolved_ = false;
};

// A connection's failure in the words a sysop reads: "connection refused", "no route to host".
std::string connect_error(int err);

}  // namespace kvn
