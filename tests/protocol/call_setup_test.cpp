// Call set-up: dialling a node and what each dial result logs, over the virtual modem and a pty
// modem, and a whole handshake with the identification between two processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "common/host.h"
#include "common/timekeeping.h"
#include "exchange/command.h"
#include "exchange/exchange.h"
#include "protocol/call_setup.h"
#include "serial/handshake.h"
#include "serial/handshake_fixture.h"
#include "support/the_call.h"

namespace kvn::test {
namespace {

using CallSetupTest = HandshakeTest;

TEST_F(CallSetupTest, DialCommandFollowsTheNodeRecord) {
  struct Case { const char* id; const char* dial_string; const char* command; } cases[] = {
      {"1-212-0200", "", "ATDT1212-0200\r"},  // another area code: 1 and the id from its 3rd
      {"1-555-0200", "", "ATDT0200\r"},       // the same area code: the local number alone
      {"1-5550-200", "", "ATDT15550-200\r"},  // the area code is characters 4 to 6
      {"1-555-0200", "ATDX", "ATDX\r"},       // the node's own dial string, with CR
  };
  for (const Case& c : cases) {
    NodeRecord node;
    node.set_id(c.id);
    node.set_dial_string(c.dial_string);
    EXPECT_EQ(c.command, dial_command(default_host(), node)) << c.id << " " << c.dial_string;
  }
}

TEST_F(CallSetupTest, CallNodeLogsTheDialResults) {
  int refused = test::free_tcp_port();
  struct Case { std::string dial, event; };
  const Case cases[] = {
      {"ATDT127.0.0.1:" + std::to_string(refused), "Busy"},
      {"ATDTnowhere.invalid:23", "No carrier"},
      {"ATDT5550200", "No dialtone"},  // the virtual modem has no phone book: no line to dial on
  };
  use_fake_clock();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dial);
    serial_reset();
    std::string error;
    ASSERT_TRUE(serial_open(0, "tcp:listen=127.0.0.1:0", error)) << error;
    set_dial(c.dial);
    size_t before = events().size();
    {
      Call& call = test::the_call();
      call_node(call, 0);
    }
    std::string log = events().substr(before);
    EXPECT_NE(std::string::npos, log.find("Calling Beta\n")) << log;
    EXPECT_NE(std::string::npos, log.find(" " + c.event + "\n")) << log;
    EXPECT_EQ(std::string::npos, log.find("Stabilized")) << log;
  }
}

// The "modem" is a pty master that answers the dial command with endless garbage, long lines, NUL
// and high bytes, and never a result word.
TEST_F(CallSetupTest, DialTimeOutIsNoCarrierEvenWithoutANoCarrierResult) {
  netconfig_reset(default_host());
  parse_netconfig(default_host(), 
      "#modem-max-baud 38400\n#dial-prefix \"ATDT\"\n#dial-suffix \"\\r\"\n"
      "#result connect 2400 \"CONNECT 2400\"\n#result busy \"BUSY\"\n");
  ASSERT_EQ(0, default_host().netconfig.no_carrier_index);  // entry 0 is a connect
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(0, grantpt(master));
  ASSERT_EQ(0, unlockpt(master));
  std::string error;
  ASSERT_TRUE(serial_open(0, std::string("tty:") + ptsname(master), error)) << error;
  set_dial("");
  pid_t child = fork();
  if (child == 0) {
    std::string junk(400, 'Z');
    junk += std::string("\0\xff\x80", 3) + "CONNECT 2400/REL\r\nconnect 2400x\r";
    for (int i = 0; i < 300; ++i) {
      if (write(master, junk.data(), junk.size()) < 0) break;
      usleep(1000);
    }
    _exit(0);
  }
  use_fake_clock();
  uint32_t t0 = monotonic_tenths();
  {
    Call& call = test::the_call();
    call_node(call, 0);
  }
  EXPECT_GE(monotonic_tenths() - t0, 900u);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  std::string log = events();
  EXPECT_NE(std::string::npos, log.find("Calling Beta\n")) << log;
  EXPECT_NE(std::string::npos, log.find(" No carrier\n")) << log;
  std::string dialled;
  char buf[4096];
  set_nonblocking_for_test(master);
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) dialled.append(buf, static_cast<size_t>(n));
  EXPECT_NE(std::string::npos, dialled.find("ATDT0200\r"));  // same area code: the local number
  close(master);
}

TEST_F(CallSetupTest, ConnectedButSilentPeerDidNotStabilize) {
  int port = 0;
  int listener = test::loopback_listener(port);
  std::string error;
  ASSERT_TRUE(serial_open(0, "tcp:listen=127.0.0.1:0", error)) << error;
  set_dial("ATDT127.0.0.1:" + std::to_string(port));
  use_fake_clock();
  {
    Call& call = test::the_call();
    call_node(call, 0);
  }
  std::string log = events();
  EXPECT_NE(std::string::npos, log.find("Calling Beta\n")) << log;
  EXPECT_NE(std::string::npos, log.find(" Didn't stabilize\n")) << log;
  EXPECT_EQ(0, com_carrier(test::the_call().line()));
  close(listener);
}

// Two processes over the virtual modem on 127.0.0.1. The caller's first sync sequences go out
// while the answering modem still rings, so they are lost; a later attempt completes.
TEST_F(CallSetupTest, TwoProcessesCompleteTheHandshakeAndTheIdentification) {
  int port_pipe[2];
  ASSERT_EQ(0, pipe(port_pipe));
  pid_t child = fork();
  if (child == 0) {
    set_console_stream(stderr);
    default_host().files.netlog = -1;
    serial_reset();
    std::string error;
    if (!serial_open(0, "tcp:listen=127.0.0.1:0", error)) _exit(10);
    int port = serial_listen_port(0);
    if (write(port_pipe[1], &port, sizeof port) != sizeof port) _exit(11);
    modem_reset(test::the_call().line(), default_host());
    Timer t;
    start_timer(t, 200);
    RingWatch ring;
    while (!modem_ring(test::the_call().line(), default_host(), ring)) {
      if (!time_left(t)) _exit(12);
      give_up_slice();
    }
    Call& call = test::the_call();
    if (!answer_call(call)) _exit(13);
    get_net_cmd(test::the_call());
    if (std::string(reinterpret_cast<const char*>(test::the_call().cmd_buf)) != "1-555-0100") _exit(14);
    if (std::string(reinterpret_cast<const char*>(test::the_call().cmd_buf) + 11) != "Alpha") _exit(15);
    start_timer(t, 200);
    while (com_carrier(test::the_call().line()) && time_left(t)) give_up_slice();
    _exit(0);
  }
  int port = 0;
  ASSERT_EQ(static_cast<ssize_t>(sizeof port), read(port_pipe[0], &port, sizeof port));
  std::string error;
  ASSERT_TRUE(serial_open(0, "tcp:listen=127.0.0.1:0", error)) << error;
  NodeRecord node;
  node.set_dial_string("ATDT127.0.0.1:" + std::to_string(port));
  node.set_speed(960);
  int k = modem_dial(test::the_call().line(), default_host(), node.speed(), dial_command(default_host(), node));
  ASSERT_GE(k, 0);
  EXPECT_STREQ("CONNECT 9600", default_host().netconfig.results[k].text);
  com_set_speed(test::the_call().line(), default_host().netconfig.results[k].code);
  EXPECT_TRUE(call_sync(test::the_call().line(), default_host()));
  send_net_id(test::the_call());
  modem_hangup(test::the_call().line(), default_host());
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
}  // namespace kvn::test
