// The virtual modem's listening socket: where its calls come in. The modem closes it while the
// line is busy, so that a second caller is refused and its modem reports BUSY. A caller the kernel
// had already taken when the line filled is refused the same way, by a reset at once: its modem
// holds CONNECT back long enough to see it and says BUSY.
//
// Owns: the listening descriptor and its watch in the time slice.
#pragma once

#include <string>

namespace kvn {

class VmodemListener {
 public:
  // `ready` is called from the time slice with `ctx` when a caller waits.
  VmodemListener(void (*ready)(void* ctx, short revents), void* ctx) : ready_(ready), ctx_(ctx) {}
  ~VmodemListener() { stop(); }
  VmodemListener(const VmodemListener&) = delete;
  VmodemListener& operator=(const VmodemListener&) = delete;

  // Listens on host:service; once bound, again on the same port whatever service says (so that a
  // port 0 listener keeps the port the system gave it). False with `error`.
  // `queue`: how many connections the kernel may complete before they are taken (listen's
  // backlog; Linux completes one more).
  bool start(const std::string& host, const std::string& service, std::string& error, int queue = 4);
  // Closes the socket; callers already queued in the kernel are refused.
  void stop();
  // Closes the socket and leaves the queue alone (another process holds it too).
  void close_only();
  // Refuses every caller waiting in the kernel's queue, the socket staying open.
  void refuse_waiting();
  // The next waiting caller as a non-blocking descriptor, or -1.
  int accept_caller();
  bool listening() const { return fd_ >= 0; }
  int bound_port() const { return bound_port_; }
  // Ends a connection with a reset rather than an orderly close, so the far modem knows at once
  // that nobody took the call.
  static void refuse(int fd);

 private:
  void (*ready_)(void*, short);
  void* ctx_;
  int fd_ = -1, watch_ = -1;
  int bound_port_ = 0;
};

}  // namespace kvn
