// The virtual modem's listening socket.
#include "serial/vmodem_listener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/platform.h"

namespace kvn {

// Opens and closes the socket that callers connect to and has the platform's watch call ready_
// when one is waiting. start() expects the listener to be closed, since it overwrites fd_ and
// watch_; after stop() or close_only() it can be called again, and it then returns to the port it
// had.
bool VmodemListener::start(const std::string& host, const std::string& service_in, std::string& error, int queue) {
  struct addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  // Service "0" that was given port 40123 asks for 40123 on every later start, so callers find the
  // same port.
  std::string service = bound_port_ ? std::to_string(bound_port_) : service_in;
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    error = "cannot resolve " + host + ": " + gai_strerror(rc);
    return false;
  }
  int fd = -1;
  int err = 0;
  for (auto* ai = res; ai && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    int one = 1, zero = 0;
    // Without this, connections of earlier calls still in TIME_WAIT could make the bind fail on
    // reopening.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // listen=[::]:PORT takes IPv4 callers too, whatever the system's default.
    if (ai->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd, queue) != 0) {
      err = errno;
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  if (fd < 0) {
    error = "cannot listen on " + host + ":" + service + ": " + strerror(err);
    return false;
  }
  struct sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    bound_port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                 : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  fd_ = fd;
  Watch w;
  w.fd = fd_;
  w.events = POLLIN;
  w.ready = ready_;
  w.ctx = ctx_;
  watch_ = watch_add(w);
  return true;
}

void VmodemListener::refuse(int fd) {
  // Lingering for zero seconds makes close send a reset, which the dialling modem's dial_progress
  // turns into BUSY.
  struct linger hard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

// The loop ends because the listening socket is non-blocking: an empty queue gives -1.
void VmodemListener::refuse_waiting() {
  if (fd_ < 0) return;
  int fd;
  while ((fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) refuse(fd);
}

// Unlike stop(), this does not accept and reset queued callers itself.
void VmodemListener::close_only() {
  if (fd_ < 0) return;
  watch_remove(watch_);
  watch_ = -1;
  ::close(fd_);
  fd_ = -1;
}

void VmodemListener::stop() {
  if (fd_ < 0) return;
  refuse_waiting();
  watch_remove(watch_);
  watch_ = -1;
  ::close(fd_);
  fd_ = -1;
}

int VmodemListener::accept_caller() {
  if (fd_ < 0) return -1;
  // Linux does not pass the listening socket's non-blocking mode on, so it is asked for again.
  return accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

}  // namespace kvn
