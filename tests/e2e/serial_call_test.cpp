// Two networkers on host directories made by kvnhost, joined by the virtual modem on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/host.h"
#include "common/netconfig.h"
#include "common/tables.h"
#include "exchange/exchange.h"
#include "networker/networker.h"
#include "serial/driver.h"
#include "serial/handshake.h"
#include "serial/modem.h"
#include "support/test_support.h"
#include "support/the_call.h"

namespace kvn {
namespace {

using test::bin;
using test::read_file;

// Starts a program in `cwd` with one extra environment variable, its output into `log`.
// `line` >= 0 becomes its standard input and output (the stdio back end).
pid_t spawn(const std::vector<std::string>& argv, const std::string& cwd, const std::string& env,
            const std::string& log, int line = -1) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = open("/dev/null", O_RDONLY);
    dup2(line >= 0 ? line : null, 0);
    dup2(line >= 0 ? line : fd, 1);
    dup2(fd, 2);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    putenv(const_cast<char*>(env.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

int wait_exit(pid_t pid, int seconds) {
  int status = 0;
  for (int i = 0; i < seconds * 10; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    usleep(100000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -2;
}

bool wait_for_text(const std::string& path, const std::string& text, int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (read_file(path).find(text) != std::string::npos) return true;
    usleep(100000);
  }
  return false;
}

void kvnhost(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> argv{bin("kvnhost")};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  ASSERT_EQ(0, test::run_capture(argv, cwd, out)) << out;
}

// The codes of the call-log entries written so far (entry i at 6 + 28 i, its code first).
std::vector<int> calllog_codes(const std::string& path) {
  std::vector<unsigned char> b = test::read_bytes(path);
  std::vector<int> codes;
  if (b.size() < 2) return codes;
  unsigned next = b[0] | b[1] << 8;
  for (unsigned i = 0; i < next && 6 + 28 * i < b.size(); ++i) codes.push_back(b[6 + 28 * i]);
  return codes;
}

TEST(SerialCall, TwoNetworkersCallAndAnswerOverTheVirtualModem) {
  signal(SIGPIPE, SIG_IGN);
  test::ScratchDir dir;
  std::string a = dir.file("alpha"), b = dir.file("beta");
  int port = test::free_tcp_port();
  kvnhost({"init", a, "--id", "1-555-0100", "--name", "Alpha", "--calllog", "16"}, dir.path());
  kvnhost({"init", b, "--id", "1-555-0200", "--name", "Beta", "--calllog", "16"}, dir.path());
  kvnhost({"-C", a, "node", "add", "1-555-0200", "Beta"}, dir.path());
  kvnhost({"-C", b, "node", "add", "1-555-0100", "Alpha", "--poll", "--dial",
           "ATDT127.0.0.1:" + std::to_string(port)},
          dir.path());

  std::string a_log = dir.file("alpha.out"), b_log = dir.file("beta.out");
  pid_t answerer = spawn({bin("KVNnetworker"), "2"}, a,
                         "KVN_COM1=tcp:listen=127.0.0.1:" + std::to_string(port), a_log);
  ASSERT_TRUE(wait_for_text(a_log, "Net start", 20)) << read_file(a_log);
  pid_t caller = spawn({bin("KVNnetworker"), "callout"}, b, "KVN_COM1=tcp:listen=127.0.0.1:0", b_log);
  int caller_status = wait_exit(caller, 50);
  kill(answerer, SIGTERM);
  int answerer_status = wait_exit(answerer, 20);

  std::string out_b = read_file(b_log), out_a = read_file(a_log);
  EXPECT_EQ(0, caller_status) << out_b;
  EXPECT_EQ(0, answerer_status) << out_a;
  size_t calling = out_b.find("Calling Alpha");
  size_t stable = out_b.find("Stabilized");
  ASSERT_NE(std::string::npos, calling) << out_b;
  ASSERT_NE(std::string::npos, stable) << out_b;
  EXPECT_LT(calling, stable);
  EXPECT_EQ(std::string::npos, out_b.find("Didn't stabilize")) << out_b;
  // Both tables are back: both took the normal exit.
  EXPECT_TRUE(test::read_bytes(a + "/krvntabl.sys").size() > 0);
  EXPECT_TRUE(test::read_bytes(b + "/krvntabl.sys").size() > 0);
  // The caller: call to (23) and call ended (24); the answerer: call from (22) and ended.
  std::vector<int> b_codes = calllog_codes(b + "/calllog.sys");
  ASSERT_GE(b_codes.size(), 2u) << out_b;
  EXPECT_EQ(23, b_codes[0]);
  EXPECT_EQ(24, b_codes.back());
  std::vector<int> a_codes = calllog_codes(a + "/calllog.sys");
  ASSERT_GE(a_codes.size(), 1u) << out_a;
  EXPECT_EQ(22, a_codes[0]);
}

// A host hands a live call to the networker on its standard input and output: the carrier is there
// at start-up, so it runs the answering handshake without a modem; the caller here is our own code.
TEST(SerialCall, AHandedOverCallOnStdioIsAnsweredWithoutAModem) {
  signal(SIGPIPE, SIG_IGN);
  test::ScratchDir dir;
  std::string a = dir.file("alpha"), b = dir.file("beta");
  kvnhost({"init", a, "--id", "1-555-0100", "--name", "Alpha"}, dir.path());
  kvnhost({"init", b, "--id", "1-555-0200", "--name", "Beta"}, dir.path());
  kvnhost({"-C", a, "node", "add", "1-555-0200", "Beta"}, dir.path());
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));  // only the line end is inherited
  std::string a_log = dir.file("alpha.out");
  pid_t answerer = spawn({bin("KVNnetworker")}, a, "KVN_COM1=stdio", a_log, sv[1]);
  close(sv[1]);

  ASSERT_EQ(0, chdir(b.c_str()));
  reset_run_state();
  load_tables(default_host(), false);  // Beta's own id and name for the identification
  ASSERT_EQ(0, chdir(dir.path().c_str()));
  serial_attach_fd(0, sv[0]);
  EXPECT_TRUE(call_sync(test::the_call().line(), default_host()));
  send_net_id(test::the_call());
  modem_hangup(test::the_call().line(), default_host());
  serial_reset();
  EXPECT_EQ(0, wait_exit(answerer, 40));
  std::string out = read_file(a_log);
  EXPECT_NE(std::string::npos, out.find("Call from Beta")) << out;
  EXPECT_NE(std::string::npos, out.find("Net exit")) << out;
}

TEST(SerialCall, ABadLineSettingEndsTheStartWithOneMessageAndTheTableBack) {
  test::ScratchDir dir;
  std::string a = dir.file("alpha");
  kvnhost({"init", a, "--id", "1-555-0100", "--name", "Alpha"}, dir.path());
  for (const char* setting : {"KVN_COM1=tcp:listen=nowhere", "KVN_COM1=tty:/no/such/port",
                           "KVN_COM1=modem"}) {
    SCOPED_TRACE(setting);
    std::string log = dir.file("out");
    pid_t p = spawn({bin("KVNnetworker"), "1"}, a, setting, log);
    EXPECT_EQ(0, wait_exit(p, 20));
    std::string out = read_file(log);
    EXPECT_NE(std::string::npos, out.find("KVN_COM1=")) << out;
    EXPECT_TRUE(test::read_bytes(a + "/krvntabl.sys").size() > 0) << out;
  }
}

}  // namespace
}  // namespace kvn
