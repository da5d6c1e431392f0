// The harness of whole calls between two KVNnetworker processes on host directories made by
// kvnhost, joined by the virtual modem on 127.0.0.1: Alpha waits for calls, Bravo calls it in a
// callout pass. Results are read from the host files and the net logs.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/records.h"
#include "common/timekeeping.h"
#include "support/test_support.h"

namespace kvn::e2e {

using test::bin;
using test::read_bytes;
using test::read_file;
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

// A call handed over as inetd or systemd's socket activation hand it: socat takes one call on
// 127.0.0.1:`port` and runs the networker in `host` with the connection as its standard input and
// output (KVN_COM1=stdio); socat's and the networker's output go to `out`.
inline pid_t start_handed_over(const std::string& host, int port, const std::string& out) {
  std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr";
  std::string run = "EXEC:" + bin("KVNnetworker") + ",nofork";
  pid_t socat = fork();
  if (socat == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    setenv("KVN_COM1", "stdio", 1);
    if (chdir(host.c_str()) != 0) _exit(126);
    execlp("socat", "socat", listen.c_str(), run.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return socat;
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

class WholeCall : public ::testing::Test {
 protected:
  void SetUp() override {
    alpha_ = scratch_.file("alpha");
    bravo_ = scratch_.file("bravo");
    port_a_ = test::free_tcp_port();
    port_b_ = test::free_tcp_port();
    std::vector<std::string> alpha{"init", alpha_, "--id", "1-555-0100", "--name", "Alpha", "--calllog", "16"};
    alpha.insert(alpha.end(), alpha_init_extra_.begin(), alpha_init_extra_.end());
    kvnhost(alpha);
    kvnhost({"init", bravo_, "--id", "1-555-0200", "--name", "Bravo", "--calllog", "16"});
    for (const auto& h : {alpha_, bravo_}) {
      test::write_file(h + "/net/netconfg.inp",
                       read_file(h + "/net/netconfg.inp") + "#debug \"transmit_command\"\n");
    }
  }

  void kvnhost(const std::vector<std::string>& args) {
    std::vector<std::string> argv{bin("kvnhost")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    ASSERT_EQ(0, test::run_capture(argv, scratch_.path(), out)) << out;
  }

  // Alpha's entry for Bravo and Bravo's for Alpha, with the extra options given.
  void add_nodes(const std::vector<std::string>& alpha_extra, const std::vector<std::string>& bravo_extra) {
    std::vector<std::string> a{"-C", alpha_, "node", "add", "1-555-0200", "Bravo", "--expect-pw",
                               "bravo-secret", "--send-pw", "alpha-secret", "--no-callout"};
    a.insert(a.end(), alpha_extra.begin(), alpha_extra.end());
    kvnhost(a);
    std::vector<std::string> b{"-C", bravo_, "node", "add", "1-555-0100", "Alpha", "--dial",
                               "ATDT127.0.0.1:" + std::to_string(port_a_), "--send-pw",
                               "bravo-secret", "--expect-pw", "alpha-secret", "--poll"};
    b.insert(b.end(), bravo_extra.begin(), bravo_extra.end());
    kvnhost(b);
  }

  void start_alpha() {
    alpha_pid_ = start_networker(alpha_, port_a_, "2", scratch_.file("alpha.out"), alpha_line_);
    ASSERT_TRUE(wait_for_event(alpha_, "1:", 20))
        << "Alpha never started: " << read_file(scratch_.file("alpha.out"));
  }
  pid_t start_bravo() {
    return start_networker(bravo_, port_b_, "callout", scratch_.file("bravo.out"), bravo_line_);
  }
  void stop_alpha() {
    if (alpha_pid_ <= 0) return;
    kill(alpha_pid_, SIGTERM);
    EXPECT_EQ(wait_exit(alpha_pid_, 30), 0);
    alpha_pid_ = -1;
  }
  // The whole call: Bravo's callout pass ends, Alpha has finished its side, Alpha is stopped.
  void run_call() {
    start_alpha();
    EXPECT_EQ(wait_exit(start_bravo(), 100), 0);
    EXPECT_TRUE(wait_for_event(alpha_, "17:", 30));
    stop_alpha();
  }
  void TearDown() override {
    if (alpha_pid_ > 0) {
      kill(alpha_pid_, SIGKILL);
      waitpid(alpha_pid_, nullptr, 0);
    }
  }

  void expect_no_password_shown() {
    for (const char* pw : {"bravo-secret", "alpha-secret"}) {
      for (const auto& f : {alpha_ + "/net/netlog.sys", bravo_ + "/net/netlog.sys", alpha_ + "/krvnmsg.sys",
                            scratch_.file("alpha.out"), scratch_.file("bravo.out")}) {
        EXPECT_EQ(read_file(f).find(pw), std::string::npos) << pw << " in " << f;
      }
    }
  }

  std::vector<std::string> alpha_init_extra_;  // more options of Alpha's kvnhost init
  test::ScratchDir scratch_;
  std::string alpha_, bravo_;
  int port_a_ = 0, port_b_ = 0;
  std::string alpha_line_, bravo_line_;  // virtual modem options of each side's KVN_COM1
  pid_t alpha_pid_ = -1;
};

}  // namespace kvn::e2e
