// Modem control against a scripted modem on a pty: dial commands, result words, ring texts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

#include "support/test_line.h"
#include "common/host.h"
#include "common/hostfiles.h"
#include "common/netconfig.h"
#include "common/netlog.h"
#include "common/nodes.h"
#include "common/tables.h"
#include "platform/platform.h"
#include "serial/driver.h"
#include "serial/modem.h"
#include "support/test_support.h"

namespace kvn {
namespace {

int speeds_set = 0;
void count_speed(int, long) { ++speeds_set; }

constexpr const char* kConfig =
    "#modem-max-baud 9600\n#reset-pause 0\n#init-pause 0\n#char-pause 0\n"
    "#modem-ring \"RING\"\n#modem-reset \"ATZ\\r\"\n#dial-prefix \"ATDT\"\n#dial-suffix \"\\r\"\n"
    "#result connect 2400 \"CONNECT 2400\"\n#result connect 9600 \"CONNECT 9600\"\n"
    "#result no-carrier \"NO CARRIER\"\n#result busy \"BUSY\"\n#result no-dialtone \"NO DIALTONE\"\n";

class ModemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    test::reset_state(test::Layer::serial);
    parse_netconfig(default_host(), kConfig);
    default_host().cfg.set_node_id("1-555-0100");
    master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(0, grantpt(master));
    ASSERT_EQ(0, unlockpt(master));
    std::string error;
    ASSERT_TRUE(serial_open(0, std::string("tty:") + ptsname(master), error)) << error;
  }
  void TearDown() override {
    serial_reset();
    if (modem > 0) {
      kill(modem, SIGKILL);
      waitpid(modem, nullptr, 0);
    }
    close(master);
  }
  // A modem that reads until the dial command's CR and then answers `reply`; it reports what it
  // was sent through `heard`.
  void script_modem(const std::string& reply) {
    ASSERT_EQ(0, pipe(heard));
    modem = fork();
    if (modem == 0) {
      std::string got;
      char c;
      while (read(master, &c, 1) == 1) {
        got += c;
        size_t d = got.find("ATD");
        if (d == std::string::npos) d = got.find("atd");
        if (d != std::string::npos && got.find('\r', d) != std::string::npos) break;
        if (got.find("X\r") != std::string::npos) break;  // a dial string of the node
      }
      if (write(heard[1], got.data(), got.size()) < 0) _exit(1);
      close(heard[1]);
      if (write(master, reply.data(), reply.size()) < 0) _exit(1);
      pause();
      _exit(0);
    }
    close(heard[1]);
  }
  std::string what_it_heard() {
    std::string s;
    char buf[512];
    for (ssize_t n; (n = read(heard[0], buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
    close(heard[0]);
    return s;
  }
  int master = -1;
  pid_t modem = -1;
  int heard[2] = {-1, -1};
};

TEST_F(ModemTest, ResultLinesMatchWholeWithoutRegardToCase) {
  std::string noise = std::string(300, 'N') + "\r" + std::string("\0\x80\xff", 3);
  script_modem("ATDT0200\r\r\nCONNECT 2400/REL\r\n\r\n" + noise + "\r\nconnect 2400\r\n");
  int k = modem_dial(test::test_line(), default_host(), 240, "ATDT0200\r");
  ASSERT_GE(k, 0);
  EXPECT_STREQ("CONNECT 2400", default_host().netconfig.results[k].text);
  std::string sent = what_it_heard();
  EXPECT_NE(std::string::npos, sent.find("ATDT0200\r")) << sent;
  EXPECT_EQ(2400, serial_port_speed(0));  // the node's speed, below the maximum
}

TEST_F(ModemTest, DialSendsTheCommandAtTheNodeSpeed) {
  struct Case {
    const char* command;
    int16_t node_speed;
    bool lock_dte;
    long expect_speed;
  };
  const Case cases[] = {
      {"ATDT1212-0200\r", 240, false, 2400},      // the node's speed, below the maximum
      {"ATDT0200\r", 9600 / 10 * 4, false, 9600},  // faster node: the maximum
      {"ATDT0200\r", 1, true, 9600},               // lock-dte keeps the maximum
      {"ATDT0200\r", 1, false, 1200},              // a speed-table index
      {"ATDX\r", 240, false, 2400},                // sent as it stands
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    default_host().netconfig.modem_flags = c.lock_dte ? 2 : 0;
    script_modem("\r\nBUSY\r\n");
    int k = modem_dial(test::test_line(), default_host(), c.node_speed, c.command);
    ASSERT_GE(k, 0);
    EXPECT_EQ(kResultBusy, default_host().netconfig.results[k].code);
    std::string sent = what_it_heard();
    EXPECT_EQ(c.command, sent.substr(sent.rfind("AT"))) << sent;
    EXPECT_EQ(c.expect_speed, serial_port_speed(0));
    kill(modem, SIGKILL);
    waitpid(modem, nullptr, 0);
    modem = -1;
  }
}

TEST_F(ModemTest, RingTextMatchesExactlyOneCharacterPerCall) {
  struct Case { std::string stream; int rings; };
  const Case cases[] = {{"RING", 1}, {"XRING", 1}, {"RRING", 0}, {"RINGRING", 2},
                        {"ring", 0}, {std::string("RIN\0G", 5), 0}, {"\r\nRING\r\n", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    RingWatch ring;
    size_t len = c.stream.size();
    ASSERT_EQ(static_cast<ssize_t>(len), write(master, c.stream.data(), len));
    int rings = 0;
    for (size_t i = 0; i < len + 5; ++i) {
      for (int w = 0; w < 3 && !com_char_ready(test::test_line()); ++w) give_up_slice();
      rings += modem_ring(test::test_line(), default_host(), ring);
    }
    EXPECT_EQ(c.rings, rings);
  }
}

// modem_reset in a child: exits with the number of DTR drops (one speed setting each), plus 100
// when it ended in crash 6, or 200 for any other end.
void reset_and_report() {
  fake_clock_enable(WallTime{2026, 1, 1, 12, 0, 0, 0});
  speeds_set = 0;
  serial_on_speed(count_speed);
  try {
    modem_reset(test::test_line(), default_host());
  } catch (const ProgramEnd& end) {
    _exit(end.reason == EndReason::crash && end.code == 6 ? 100 + speeds_set : 200);
  }
  _exit(speeds_set);
}

TEST_F(ModemTest, ResetDropsDtrUntilTheCarrierGoesAndCrashesAfterFifteenTries) {
  EXPECT_EXIT(reset_and_report(), ::testing::ExitedWithCode(1), "");  // no carrier: one drop
  std::string error;
  ASSERT_TRUE(serial_open(0, std::string("tty:") + ptsname(master) + ",clocal", error)) << error;
  EXPECT_EXIT(reset_and_report(), ::testing::ExitedWithCode(115), "");  // the carrier stays
}

// The pauses of a reset serve a physical modem: the serial port waits them all, the virtual modem
// and a descriptor line only the half second that confirms the carrier is gone.
TEST_F(ModemTest, ResetPausesAreWaitedOnlyWhereAPhysicalModemMayBe) {
  parse_netconfig(default_host(), "#reset-pause 20\n#init-pause 30\n#char-pause 1\n#modem-init \"ATE0\\r\"\n");
  // carrier confirmation 5, DTR settling 5 + 5, "ATZ\r" and "ATE0\r" 9 x 1, the pauses 20 + 30
  constexpr uint32_t kAllPauses = 5 + 10 + 9 + 50;
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  struct Case { const char* line; uint32_t min_tenths, max_tenths; };
  for (Case c : {Case{"tty", kAllPauses, kAllPauses + 2}, Case{"tcp:listen=127.0.0.1:0", 5, 6},
                 Case{"socket", 5, 6}}) {
    SCOPED_TRACE(c.line);
    std::string error;
    if (std::string(c.line) == "socket") {
      serial_attach_fd(0, sv[0]);
      close(sv[1]);  // no carrier, as a line whose caller has gone
    } else if (std::string(c.line) != "tty") {
      ASSERT_TRUE(serial_open(0, c.line, error)) << error;
    }
    fake_clock_enable(WallTime{2026, 1, 1, 12, 0, 0, 0});
    uint32_t t0 = monotonic_tenths();
    modem_reset(test::test_line(), default_host());
    uint32_t spent = monotonic_tenths() - t0;
    fake_clock_disable();
    EXPECT_GE(spent, c.min_tenths);
    EXPECT_LE(spent, c.max_tenths);
  }
}

TEST_F(ModemTest, DebugTextsAppearOnlyUnderTheCommunicationFlag) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* console = open_memstream(&buf, &len);
  set_console_stream(console);
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    default_host().netconfig.debug = on ? static_cast<uint32_t>(kDebugCommunication) : 0u;
    fflush(console);
    size_t before = len;
    script_modem("\r\nCONNECT 2400\r\n");
    int k = modem_dial(test::test_line(), default_host(), 240, "ATDT0200\r");
    ASSERT_GE(k, 0);
    fake_clock_enable(WallTime{2026, 1, 1, 12, 0, 0, 0});  // the carrier waits of the hang-up
    modem_hangup(test::test_line(), default_host());
    fake_clock_disable();
    kill(modem, SIGKILL);
    waitpid(modem, nullptr, 0);
    modem = -1;
    close(heard[0]);
    fflush(console);
    std::string log(buf + before, len - before);
    // The echo shows the commands' control bytes escaped.
    const char* texts[] = {">sending ATZ\\r", ">sending ATDT0200\\r", ">got CONNECT 2400",
                           ">Waiting for xmit to complete",
                           ">Xmit complete, attempting to drop DTR to hang up", ">DTR dropped",
                           ">Carrier lost"};
    size_t at = 0;
    for (const char* t : texts) {
      size_t p = log.find(t, at);
      EXPECT_EQ(on, p != std::string::npos) << t << "\n" << log;
      if (p != std::string::npos) at = p;
    }
  }
  set_console_stream(nullptr);
  fclose(console);
  free(buf);
}

}  // namespace
}  // namespace kvn
