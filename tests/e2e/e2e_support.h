// What the tests of whole calls between real processes share: starting a networker on a host
// directory with the virtual modem, waiting for it, and reading its net log, call log and nodes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/records.h"
#include "platform/platform.h"
#include "common/netconfig.h"
#include "common/netlog.h"
#include "common/tables.h"
#include "protocol/command.h"
#include "protocol/exchange.h"
#include "serial/driver.h"
#include "support/test_support.h"
#include "transfer/xmodem.h"

namespace kvn {

using test::bin;
using test::read_bytes;
using Lines = std::vector<std::string>;

inline pid_t start_networker(const std::string& host, int port, const std::string& arg,
                      const std::string& out, const std::string& options = "") {
  std::string line = "tcp:listen=127.0.0.1:" + std::to_string(port) + options;
  std::string prog = bin("KVNnetworker");
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    if (chdir(host.c_str()) != 0) _exit(126);
    setenv("KVN_COM1", line.c_str(), 1);
    execl(prog.c_str(), prog.c_str(), arg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Exit status, or -1 when it had to be killed after `seconds`.
inline int wait_exit(pid_t pid, int seconds) {
  int status = 0;
  for (int i = 0; i < seconds * 20; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    usleep(50000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// The net log as "type:text" lines, oldest first.
inline Lines netlog(const std::string& host) {
  std::vector<unsigned char> b = read_bytes(host + "/net/netlog.sys");
  Lines lines;
  if (b.size() < 2) return lines;
  size_t slots = (b.size() - 2) / NetLogRecord::kSize;
  unsigned index = get16(b.data());
  for (size_t k = 0; k < slots; ++k) {
    NetLogRecord r;
    std::memcpy(r.data(), b.data() + 2 + ((index + k) % slots) * NetLogRecord::kSize,
                NetLogRecord::kSize);
    if (r.type() != 0) lines.push_back(std::to_string(r.type()) + ":" + r.text());
  }
  return lines;
}

// Polls the net log (written record by record) until `line` is in it.
inline bool wait_for_event(const std::string& host, const std::string& line, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    Lines l = netlog(host);
    if (std::find(l.begin(), l.end(), line) != l.end()) return true;
    usleep(50000);
  }
  return false;
}

// The lines of `all` whose type is one of `types`, in order.
inline Lines only(const Lines& all, std::initializer_list<int> types) {
  Lines out;
  for (const auto& l : all) {
    int t = std::stoi(l.substr(0, l.find(':')));
    if (std::find(types.begin(), types.end(), t) != types.end()) out.push_back(l);
  }
  return out;
}

inline bool has(const Lines& l, const std::string& line) {
  return std::find(l.begin(), l.end(), line) != l.end();
}

inline std::vector<std::pair<int, std::string>> calllog(const std::string& host) {
  std::vector<unsigned char> b = read_bytes(host + "/calllog.sys");
  std::vector<std::pair<int, std::string>> out;
  for (int i = 0; i < get16(b.data()); ++i) {
    CallLogEntry e;
    std::memcpy(e.data(), b.data() + 6 + 28 * i, 28);
    out.emplace_back(e.code(), e.text());
  }
  return out;
}

inline uint16_t last_call_day(const std::string& host, int node) {
  std::vector<unsigned char> b = read_bytes(host + "/krvnnet.sys");
  return get16(b.data() + node * NodeRecord::kSize + 80);
}

// ---- a caller played by the test process (in a child), with the networker's own transfer code

// The calling half of the handshake, by hand: the sequence once a second until the reply.
inline bool handshake() {
  const uint8_t sync[3] = {0xA5, 0xC3, 0x96}, reply[3] = {0x5A, 0x3C, 0x69};
  for (int attempt = 0; attempt < 30; ++attempt) {
    for (uint8_t b : sync) com_putc(b);
    int matched = 0;
    for (int c; matched < 3 && (c = com_getc_timed(1)) >= 0;) {
      matched = c == reply[matched] ? matched + 1 : (c == reply[0] ? 1 : 0);
    }
    if (matched == 3) {
      com_putc(0x06);
      return true;
    }
  }
  return false;
}

inline void send_transfer(const std::string& bytes) {
  if (!send_start()) return;
  send_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  send_finish();
}

inline void command(const std::string& bytes) {
  send_transfer(bytes);
  get_net_cmd();
}

// Connects to a networker's virtual modem on `port` as port 0 of this process and runs the calling
// half of the handshake; false when the line or the handshake fails.
inline bool dial_and_handshake(int port) {
  int fd = test::loopback_connect(port);
  if (fd < 0) return false;
  serial_reset();
  netconfig_reset();
  tables_reset();
  set_console_stream(fopen("/dev/null", "w"));
  serial_attach_fd(0, fd);
  return handshake();
}

}  // namespace kvn
