// A scripted peer for wire tests: a forked child that speaks the call's wire format through our own
// transfer code on one end of a socketpair, while the test drives the other end in-process.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>
#include <cstdio>
#include <functional>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/host.h"
#include "common/bytes.h"
#include "common/hostfiles.h"
#include "common/netconfig.h"
#include "common/netlog.h"
#include "common/nodes.h"
#include "common/tables.h"
#include "exchange/command.h"
#include "exchange/exchange.h"
#include "networker/networker.h"
#include "platform/platform.h"
#include "rooms/rooms.h"
#include "serial/driver.h"
#include "support/test_support.h"
#include "transfer/xmodem.h"

namespace kvn::test {

// One step of the peer's script.
struct PeerStep {
  enum Kind { send, receive } kind = send;
  std::string bytes;       // send: the bytes of the transfer
  bool want_reply = true;  // send: then receive the reply
  int reply_code = -1;     // receive: the reply to give, -1 for none
  std::string reply_text;
  bool stream_after = false;  // send: an accepted reply switches the peer to streaming
};

// What the peer saw for each step: the code of the reply (send) or of the command (receive)
// followed by ':' and the first text (reply text, or the command's first argument). A send that
// failed reads "fail:" and the reason.
using PeerLog = std::vector<std::string>;

struct Peer {
  pid_t pid = -1;
  std::string log_path;
};

// Sends fd 1 to a file until restored.
struct CaptureStdout {
  explicit CaptureStdout(const std::string& path);
  ~CaptureStdout();
  int saved = -1;
};

// Script shorthands: a command (with its argument and NUL), a transfer of any bytes, the
// identification, and the receipt of a command answered with a reply (or none).
inline PeerStep cmd(int code, const std::string& arg = std::string(), bool with_nul = true) {
  PeerStep s;
  s.bytes = std::string(1, static_cast<char>(code)) + arg;
  if (with_nul && !arg.empty()) s.bytes += '\0';
  return s;
}

inline PeerStep cmd_no_reply(int code) {
  PeerStep s = cmd(code);
  s.want_reply = false;
  return s;
}

inline PeerStep raw(const std::string& bytes, bool want_reply = true) {
  PeerStep s;
  s.bytes = bytes;
  s.want_reply = want_reply;
  return s;
}

inline PeerStep id_message(const std::string& id, const std::string& name) {
  return raw(id + std::string(1, '\0') + name + std::string(1, '\0'), false);
}

inline PeerStep expect(int reply_code, const std::string& reply_text = std::string()) {
  PeerStep s;
  s.kind = PeerStep::receive;
  s.reply_code = reply_code;
  s.reply_text = reply_text;
  return s;
}

inline PeerStep expect_no_reply() { return expect(-1); }

namespace peer_detail {

inline std::string seen(int code, const char* text) { return std::to_string(code) + ":" + text; }

inline std::string run_step(const PeerStep& s) {
  if (s.kind == PeerStep::receive) {
    get_net_cmd();
    int code = cmd_buf[0];
    std::string arg = cmd_arg(0);
    if (s.reply_code >= 0) send_net_reply(static_cast<uint8_t>(s.reply_code), s.reply_text.c_str());
    return seen(code, arg.c_str());
  }
  if (!send_start()) return std::string("fail:") + send_failure_reason();
  send_bytes(reinterpret_cast<const uint8_t*>(s.bytes.data()), s.bytes.size());
  send_finish();
  if (!s.want_reply) return "sent:";
  get_net_cmd();
  if (s.stream_after && cmd_buf[0] == 1) line_transfer().stream = true;
  return seen(cmd_buf[0], reply_text());
}

}  // namespace peer_detail

// Makes the socketpair, attaches our end as port 0 (after serial_reset) and forks a child that
// attaches the other end and runs `body`; the child's console goes to /dev/null and nothing of it
// reaches the parent's host files.
inline pid_t fork_peer(const std::function<void()>& body) {
  // A peer that drops the line may be gone before our last write; like the networker, the test
  // sees that as a write error, not a death.
  signal(SIGPIPE, SIG_IGN);
  serial_reset();
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -1;
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    ::close(sv[0]);
    default_host().files = HostFiles{};
    int null_fd = ::open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    serial_attach_fd(0, sv[1]);
    xfer_reset();
    body();
    _exit(0);
  }
  ::close(sv[1]);
  serial_attach_fd(0, sv[0]);
  return pid;
}

inline int wait_peer(pid_t pid) {
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  return status;
}

// A peer that runs `steps` and writes what it saw to `log_path`.
inline Peer start_peer(const std::vector<PeerStep>& steps, const std::string& log_path) {
  Peer p;
  p.log_path = log_path;
  p.pid = fork_peer([&] {
    std::string out;
    for (const auto& s : steps) {
      std::string line = peer_detail::run_step(s);
      for (char& c : line) {
        if (c == '\n') c = ' ';
      }
      out += line + "\n";
    }
    write_file(log_path, out);
  });
  return p;
}

// Waits for the peer to end and reads what it saw.
inline PeerLog finish_peer(Peer& peer) {
  wait_peer(peer.pid);
  peer.pid = -1;
  PeerLog log;
  std::string text = read_file(peer.log_path);
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    log.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return log;
}

// A net log as "type:text" lines, oldest first.
inline std::vector<std::string> read_netlog(const std::string& path) {
  std::vector<unsigned char> b = read_bytes(path);
  std::vector<std::string> lines;
  if (b.size() < 2) return lines;
  unsigned index = get16(b.data());
  size_t slots = (b.size() - 2) / NetLogRecord::kSize;
  for (size_t k = 0; k < slots; ++k) {
    size_t slot = (index + k) % slots;
    NetLogRecord r;
    std::memcpy(r.data(), b.data() + 2 + slot * NetLogRecord::kSize, NetLogRecord::kSize);
    if (r.type() == 0) continue;
    lines.push_back(std::to_string(r.type()) + ":" + r.text());
  }
  return lines;
}

inline bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  for (const auto& l : lines) {
    if (l == line) return true;
  }
  return false;
}

// In-process host: loads a host directory made by the host kit into the globals as start-up
// would (without the line), and closes it again.
inline void open_host(const std::string& dir) {
  if (chdir(dir.c_str()) != 0) return;
  reset_run_state();
  open_host_data(default_host(), false);
  read_room(default_host(), 0);
}

inline void close_host() {
  host_files_close(default_host());
  serial_reset();
}

inline CaptureStdout::CaptureStdout(const std::string& path) {
  fflush(stdout);
  saved = dup(1);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(fd, 1);
  ::close(fd);
}

inline CaptureStdout::~CaptureStdout() {
  fflush(stdout);
  dup2(saved, 1);
  ::close(saved);
}

}  // namespace kvn::test
