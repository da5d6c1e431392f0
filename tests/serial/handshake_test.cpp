// The link handshake and call set-up: scripted byte streams on a socketpair for the exact matching
// rules and the speed search, the virtual modem for dialling, and two processes for a real call.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <stdlib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/hostfiles.h"
#include "common/netconfig.h"
#include "common/netlog.h"
#include "common/nodes.h"
#include "common/tables.h"
#include "common/timekeeping.h"
#include "exchange/command.h"
#include "exchange/exchange.h"
#include "platform/platform.h"
#include "serial/driver.h"
#include "serial/handshake.h"
#include "serial/modem.h"
#include "support/test_support.h"
#include "tools/hostkit/hostkit.h"

namespace kvn {
namespace {

const uint8_t kSyncBytes[3] = {0xA5, 0xC3, 0x96};
constexpr uint8_t kAckByte = 0x06;

std::vector<long> speeds_seen;
void record_speed(int, long bps) { speeds_seen.push_back(bps); }

void set_nonblocking_for_test(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

class HandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    serial_reset();
    netconfig_reset();
    tables_reset();
    nodes_reset();
    netlog_reset();
    modem_reset_state();
    HostOptions opts;
    opts.id = "1-555-0100";
    opts.name = "Alpha";
    hostkit_init(dir.path(), opts);
    NodeSettings node;
    node.dial = "ATDT127.0.0.1:1";
    hostkit_add_node(dir.path(), "1-555-0200", "Beta", node);
    load_tables(false);
    host_files.net = open_host_file(kNodeFile);
    parse_netconfig(hostkit_netconfig_text(512, 0));
    console = open_memstream(&console_buf, &console_len);
    set_console_stream(console);
  }
  void TearDown() override {
    set_console_stream(nullptr);
    fclose(console);
    free(console_buf);
    serial_reset();
    host_files_close();
    fake_clock_disable();
  }
  std::string events() {
    fflush(console);
    return std::string(console_buf, console_len);
  }
  void use_fake_clock() { fake_clock_enable(WallTime{2026, 1, 1, 12, 0, 0, 0}); }
  void set_dial(const std::string& dial) {
    NodeChange change;
    change.dial = dial;
    hostkit_set_node(dir.path(), "1-555-0200", change);
  }
  void attach_socketpair() {
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    serial_attach_fd(0, sv[0]);
  }
  void peer_write(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(sv[1], bytes.data(), bytes.size()));
  }
  std::vector<uint8_t> peer_read_available() {
    std::vector<uint8_t> got;
    uint8_t buf[256];
    pollfd p{sv[1], POLLIN, 0};
    while (poll(&p, 1, 0) > 0) {
      ssize_t n = read(sv[1], buf, sizeof buf);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    return got;
  }

  test::ScratchDir dir;
  FILE* console = nullptr;
  char* console_buf = nullptr;
  size_t console_len = 0;
  int sv[2] = {-1, -1};
};

TEST_F(HandshakeTest, AnswerSyncNeedsTheWholeSequenceUnbroken) {
  const std::vector<uint8_t> S(kSyncBytes, kSyncBytes + 3);
  struct Case {
    const char* what;
    std::vector<uint8_t> stream;
    bool ok;
  };
  auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"plain", cat(S, {kAckByte}), true},
      {"after line noise", cat(cat({0x00, 0xFF, 0x0D}, S), {kAckByte}), true},
      {"corrupted, then whole again", cat(cat({0xA5, 0xC3, 0x00}, S), {kAckByte}), true},
      {"corrupted, then only the rest", {0xA5, 0xC3, 0x00, 0xC3, 0x96, kAckByte}, false},
      {"a repeated first byte is not tried again", {0xA5, 0xA5, 0xC3, 0x96, kAckByte}, false},
      {"other bytes before the ACK are dropped", cat(S, {'x', 0x0D, 0xA5, kAckByte}), true},
      {"no ACK", S, false},
  };
  use_fake_clock();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    serial_reset();
    attach_socketpair();
    peer_write(c.stream);
    EXPECT_EQ(c.ok, answer_sync(1));
    std::vector<uint8_t> reply = peer_read_available();
    bool replied = reply == std::vector<uint8_t>{0x5A, 0x3C, 0x69};
    EXPECT_EQ(c.ok || std::string(c.what) == "no ACK", replied);
    close(sv[1]);
  }
}

TEST_F(HandshakeTest, CallSyncAnswersTheReplyWithAckAndNudgesBetweenAttempts) {
  use_fake_clock();
  attach_socketpair();
  // Nothing comes back: 20 attempts of sync and nudges, then the line is hung up.
  uint32_t t0 = monotonic_tenths();
  EXPECT_FALSE(call_sync());
  std::vector<uint8_t> sent = peer_read_available();
  int syncs = 0, nudges = 0;
  for (size_t i = 0; i + 2 < sent.size(); ++i) {
    if (sent[i] == 0xA5 && sent[i + 1] == 0xC3 && sent[i + 2] == 0x96) ++syncs;
  }
  for (uint8_t b : sent) nudges += b == 0x0D;
  EXPECT_EQ(20, syncs);
  EXPECT_EQ(20 * 5, nudges);
  EXPECT_GE(monotonic_tenths() - t0, 20u * 50);
  EXPECT_EQ(0, com_carrier());  // hung up
}

TEST_F(HandshakeTest, SpeedSearchGoesDownFromTheMaximumAndWrapsForTwoMinutes) {
  parse_netconfig("#modem-max-baud 2400\n");
  use_fake_clock();
  attach_socketpair();
  serial_on_speed(record_speed);
  speeds_seen.clear();
  uint32_t t0 = monotonic_tenths();
  EXPECT_FALSE(answer_speed_search());
  uint32_t spent = monotonic_tenths() - t0;
  ASSERT_GE(speeds_seen.size(), 7u);
  EXPECT_EQ((std::vector<long>{2400, 1200, 300, 2400, 1200, 300, 2400}),
            std::vector<long>(speeds_seen.begin(), speeds_seen.begin() + 7));
  EXPECT_GE(spent, 1200u);
  EXPECT_LE(spent, 1260u);
  close(sv[1]);
}

TEST_F(HandshakeTest, CallNodeLogsTheDialResults) {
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
    call_node(0);
    std::string log = events().substr(before);
    EXPECT_NE(std::string::npos, log.find("Calling Beta\n")) << log;
    EXPECT_NE(std::string::npos, log.find(" " + c.event + "\n")) << log;
    EXPECT_EQ(std::string::npos, log.find("Stabilized")) << log;
  }
}

// The "modem" is a pty master that answers the dial command with endless garbage, long lines, NUL
// and high bytes, and never a result word.
TEST_F(HandshakeTest, DialTimeOutIsNoCarrierEvenWithoutANoCarrierResult) {
  netconfig_reset();
  parse_netconfig(
      "#modem-max-baud 38400\n#dial-prefix \"ATDT\"\n#dial-suffix \"\\r\"\n"
      "#result connect 2400 \"CONNECT 2400\"\n#result busy \"BUSY\"\n");
  ASSERT_EQ(0, netconfig.no_carrier_index);  // entry 0 is a connect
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
  call_node(0);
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

TEST_F(HandshakeTest, ConnectedButSilentPeerDidNotStabilize) {
  int port = 0;
  int listener = test::loopback_listener(port);
  std::string error;
  ASSERT_TRUE(serial_open(0, "tcp:listen=127.0.0.1:0", error)) << error;
  set_dial("ATDT127.0.0.1:" + std::to_string(port));
  use_fake_clock();
  call_node(0);
  std::string log = events();
  EXPECT_NE(std::string::npos, log.find("Calling Beta\n")) << log;
  EXPECT_NE(std::string::npos, log.find(" Didn't stabilize\n")) << log;
  EXPECT_EQ(0, com_carrier());
  close(listener);
}

// Two processes over the virtual modem on 127.0.0.1. The caller's first sync sequences go out
// while the answering modem still rings, so they are lost; a later attempt completes.
TEST_F(HandshakeTest, TwoProcessesCompleteTheHandshakeAndTheIdentification) {
  int port_pipe[2];
  ASSERT_EQ(0, pipe(port_pipe));
  pid_t child = fork();
  if (child == 0) {
    set_console_stream(stderr);
    host_files.netlog = -1;
    serial_reset();
    std::string error;
    if (!serial_open(0, "tcp:listen=127.0.0.1:0", error)) _exit(10);
    int port = serial_listen_port(0);
    if (write(port_pipe[1], &port, sizeof port) != sizeof port) _exit(11);
    modem_reset();
    Timer t;
    start_timer(t, 200);
    while (!modem_ring()) {
      if (!time_left(t)) _exit(12);
      give_up_slice();
    }
    if (!answer_call()) _exit(13);
    get_net_cmd();
    if (std::string(reinterpret_cast<const char*>(cmd_buf)) != "1-555-0100") _exit(14);
    if (std::string(reinterpret_cast<const char*>(cmd_buf) + 11) != "Alpha") _exit(15);
    start_timer(t, 200);
    while (com_carrier() && time_left(t)) give_up_slice();
    _exit(0);
  }
  int port = 0;
  ASSERT_EQ(static_cast<ssize_t>(sizeof port), read(port_pipe[0], &port, sizeof port));
  std::string error;
  ASSERT_TRUE(serial_open(0, "tcp:listen=127.0.0.1:0", error)) << error;
  cur_netrec.set_dial_string("ATDT127.0.0.1:" + std::to_string(port));
  cur_netrec.set_speed(960);
  int k = modem_dial();
  ASSERT_GE(k, 0);
  EXPECT_STREQ("CONNECT 9600", netconfig.results[k].text);
  com_set_speed(netconfig.results[k].code);
  EXPECT_TRUE(call_sync());
  modem_hangup();
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
}  // namespace kvn
