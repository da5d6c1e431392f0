// The virtual modem on its own: two of them in one process, on ports 0 and 1, over 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "support/test_line.h"
#include "common/host.h"
#include "common/netconfig.h"
#include "common/tables.h"
#include "platform/platform.h"
#include "serial/driver.h"
#include "serial/modem_line.h"
#include "support/test_support.h"

namespace kvn {
namespace {

using test::carrier;
using test::read_until;
using test::send_text;
using test::take;

class VirtualModemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    test::reset_state(test::Layer::serial);
    std::string error;
    ASSERT_TRUE(serial_open(0, "tcp:listen=127.0.0.1:0", error)) << error;
    ASSERT_TRUE(serial_open(1, "tcp:listen=127.0.0.1:0,speed=9600", error)) << error;
    fossil_call(kFnInit << 8, 0);
    fossil_call(kFnInit << 8, 1);
    a_port = serial_listen_port(0);
    ASSERT_NE(0, a_port);
  }
  void TearDown() override {
    serial_reset();
    fake_clock_disable();
  }
  std::string dial_a() { return "ATDT127.0.0.1:" + std::to_string(a_port) + "\r"; }
  // Modem 1 calls modem 0, which rings and is answered with ATA.
  void connect_pair() {
    send_text(1, "ATE0\r");
    read_until(1, "OK");
    send_text(1, dial_a());
    ASSERT_NE(std::string::npos, read_until(1, "CONNECT 9600").find("CONNECT 9600"));
    ASSERT_NE(std::string::npos, read_until(0, "RING").find("RING"));
    send_text(0, "ATA\r");
    ASSERT_NE(std::string::npos, read_until(0, "CONNECT").find("\r\nCONNECT 2400\r\n"));
  }
  int a_port = 0;
};

TEST_F(VirtualModemTest, CommandLinesGetTheirResultWords) {
  struct Case { const char* line; const char* reply; };
  const Case cases[] = {
      {"AT\r", "AT\r\r\nOK\r\n"},  // echo is on after a reset
      {"ATE0\r", "ATE0\r\r\nOK\r\n"},
      {"AT&FE0 V1 X4 &C1 &D2 S7=60 M0 L1\r", "\r\nOK\r\n"},
      {"at s0?\r", "\r\n0\r\n\r\nOK\r\n"},
      {"AT$\r", "\r\nERROR\r\n"},
      {"hello\r", ""},
      {"ATV0\r", "0\r"},
      {"ATDTfoo\r", "6\r"},  // no phone book: nothing to dial a number on
      {"ATV1Q1\r", ""},
      {"ATQ0\r", "\r\nOK\r\n"},
      {"ATA\r", "\r\nNO CARRIER\r\n"},  // nobody is ringing
  };
  send_text(0, "ATZ\r");
  read_until(0, "OK");
  for (const Case& c : cases) {
    send_text(0, c.line);
    std::string got = read_until(0, "\r", 200);
    got += read_until(0, "#", 30);
    EXPECT_EQ(c.reply, got) << c.line;
  }
  send_text(0, "AT" + std::string(300, 'X') + "\r");
  EXPECT_EQ("\r\nERROR\r\n", read_until(0, "ERROR"));
}

TEST_F(VirtualModemTest, DialResultsForRefusedUnreachableAndPhoneBookNumbers) {
  test::ScratchDir dir;
  test::write_file(dir.file("book"), "# numbers\n555-1234 127.0.0.1:" + std::to_string(a_port) + "\n");
  std::string error;
  ASSERT_TRUE(serial_open(2, "tcp:listen=127.0.0.1:0,phonebook=" + dir.file("book"), error)) << error;
  send_text(2, "ATE0\r");
  read_until(2, "OK");
  struct Case { std::string line, word; };
  const Case cases[] = {
      {"ATDT127.0.0.1:" + std::to_string(test::free_tcp_port()) + "\r", "BUSY"},
      {"ATDTno-such-host.invalid:23\r", "NO CARRIER"},
      {"ATDT 999\r", "NO CARRIER"},  // not in the book
      {"ATDT (555) 1234\r", "CONNECT 2400"},
  };
  for (const Case& c : cases) {
    send_text(2, c.line);
    std::string got = read_until(2, c.word, 8000);
    EXPECT_NE(std::string::npos, got.find("\r\n" + c.word + "\r\n")) << c.line << " -> " << got;
  }
  EXPECT_TRUE(carrier(2));
}

TEST_F(VirtualModemTest, RingsEveryThreeSecondsWithTheRingBitForTheFirst) {
  send_text(0, "ATE0\r");
  read_until(0, "OK");
  fake_clock_enable(WallTime{2026, 1, 1, 12, 0, 0, 0});
  int fd = test::loopback_connect(a_port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ("\r\nRING\r\n", read_until(0, "RING"));
  auto ring_bit = [] { return (fossil_call(kFnStatus << 8, 0) & kStatusRing) != 0; };
  // Samples in tenths after the first RING: the bit, and the RINGs seen so far.
  struct Sample { uint32_t at; bool bit; int rings; };
  const Sample samples[] = {{5, true, 1},   {15, false, 1}, {25, false, 1}, {31, true, 2},
                            {45, false, 2}, {61, true, 3},  {75, false, 3}};
  uint32_t start = monotonic_tenths();
  int rings = 1;
  for (const Sample& s : samples) {
    fake_clock_advance_tenths(start + s.at - monotonic_tenths());
    std::string got = take(0);
    for (size_t p = got.find("RING"); p != std::string::npos; p = got.find("RING", p + 1)) ++rings;
    EXPECT_EQ(s.bit, ring_bit()) << s.at;
    EXPECT_EQ(s.rings, rings) << s.at;
  }
  EXPECT_FALSE(carrier(0));
  close(fd);
  // The caller gave up: the ringing stops and the modem listens again.
  for (int i = 0; i < 20; ++i) wait_events(10);
  fake_clock_advance_tenths(30);
  EXPECT_EQ("", take(0));
  fake_clock_disable();
  int again = test::loopback_connect(a_port);
  EXPECT_GE(again, 0);
  close(again);
}

TEST_F(VirtualModemTest, AnswerCarriesEightBitDataAndBytesBeforeTheAnswerAreDropped) {
  send_text(1, "ATE0\r");
  read_until(1, "OK");
  send_text(1, dial_a());
  read_until(1, "CONNECT");
  send_text(1, "early");  // data mode on the caller's side, but nobody answered yet
  ASSERT_NE(std::string::npos, read_until(0, "RING").find("RING"));
  read_until(0, "#", 100);
  send_text(0, "ATA\r");
  std::string got = read_until(0, "CONNECT 2400\r\n");
  EXPECT_EQ(std::string::npos, got.find("early"));
  EXPECT_TRUE(carrier(0));
  EXPECT_TRUE(carrier(1));
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  send_text(1, all);
  std::string back = read_until(0, std::string(1, '\xff'));
  EXPECT_EQ(all, back);
  send_text(0, "+++ATH\r");  // no escape: all of it is data
  EXPECT_EQ("+++ATH\r", read_until(1, "\r"));
}

TEST_F(VirtualModemTest, HangUpByDtrOnEitherSideDropsTheOtherCarrier) {
  for (int hanging_side : {0, 1}) {
    SCOPED_TRACE(hanging_side);
    connect_pair();
    int other = 1 - hanging_side;
    fossil_call(kFnDtr << 8, hanging_side);
    EXPECT_FALSE(carrier(hanging_side));
    EXPECT_NE(std::string::npos, read_until(other, "NO CARRIER").find("\r\nNO CARRIER\r\n"));
    EXPECT_FALSE(carrier(other));
    fossil_call(kFnInit << 8, hanging_side);
    // Both go back to listening: the next call goes through.
    read_until(0, "#", 100);
    read_until(1, "#", 100);
  }
}

// One line: while the modem has not taken a caller (its networker busy storing what the last call
// brought), the kernel completes no second connection, so no caller passes the dialler's wait and
// says CONNECT only to be dropped. Once the first is taken the listener closes and the second is
// refused: BUSY.
TEST_F(VirtualModemTest, OneLineLetsTheKernelCompleteOneWaitingCallerOnly) {
  int first = test::loopback_connect(a_port);
  ASSERT_GE(first, 0);
  int second = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(second, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(a_port));
  connect(second, reinterpret_cast<sockaddr*>(&a), sizeof a);
  pollfd p{second, POLLOUT, 0};
  EXPECT_EQ(0, poll(&p, 1, 500)) << "the kernel completed a second connection";
  ASSERT_NE(std::string::npos, read_until(0, "RING").find("RING"));
  ASSERT_EQ(1, poll(&p, 1, 5000));
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(second, SOL_SOCKET, SO_ERROR, &err, &len);
  EXPECT_EQ(ECONNREFUSED, err);
  close(second);
  close(first);
}

// Two nodes calling each other at once: the one whose modem rings has no line to dial on, and its
// caller is still there to be answered afterwards.
TEST_F(VirtualModemTest, DialWhileRingingHasNoDialtoneAndKeepsTheCaller) {
  send_text(0, "ATE0\r");
  read_until(0, "OK");
  int caller = test::loopback_connect(a_port);
  ASSERT_GE(caller, 0);
  ASSERT_NE(std::string::npos, read_until(0, "RING").find("RING"));
  send_text(0, "ATDT127.0.0.1:" + std::to_string(test::free_tcp_port()) + "\r");
  EXPECT_NE(std::string::npos, read_until(0, "NO DIALTONE").find("\r\nNO DIALTONE\r\n"));
  send_text(0, "ATA\r");
  EXPECT_NE(std::string::npos, read_until(0, "CONNECT").find("CONNECT 2400"));
  ASSERT_EQ(2, write(caller, "hi", 2));
  EXPECT_EQ("hi", read_until(0, "hi"));
  close(caller);
  EXPECT_NE(std::string::npos, read_until(0, "NO CARRIER").find("NO CARRIER"));
  EXPECT_FALSE(carrier(0));
}

TEST_F(VirtualModemTest, SecondCallerIsRefusedWhileRingingAndAutoAnswerWorks) {
  send_text(0, "ATE0S0=1\r");
  read_until(0, "OK");
  int first = test::loopback_connect(a_port);
  ASSERT_GE(first, 0);
  std::string got = read_until(0, "CONNECT");
  EXPECT_NE(std::string::npos, got.find("RING\r\n\r\nCONNECT 2400"));
  int second = test::loopback_connect(a_port);
  if (second >= 0) {  // accepted by the kernel before the listener closed: reset at once
    char c;
    EXPECT_GT(1, read(second, &c, 1));
    close(second);
  }
  ASSERT_EQ(3, write(first, "abc", 3));
  EXPECT_EQ("abc", read_until(0, "abc"));
  close(first);
  EXPECT_NE(std::string::npos, read_until(0, "NO CARRIER").find("NO CARRIER"));
  EXPECT_FALSE(carrier(0));
}

}  // namespace
}  // namespace kvn

namespace kvn {
namespace {

// A caller beyond the line gets BUSY from its own modem, never CONNECT and a hang-up: also one
// whose connection the kernel had completed before the line was taken (it waited in the queue
// while the first caller rang), and one that comes while the line is in a call.
TEST_F(VirtualModemTest, CallerBeyondTheLineGetsBusyNeverConnect) {
  std::string error;
  ASSERT_TRUE(serial_open(2, "tcp:listen=127.0.0.1:0", error)) << error;
  fossil_call(kFnInit << 8, 2);
  send_text(2, "ATE0\r");
  read_until(2, "OK");
  send_text(0, "ATE0\r");
  read_until(0, "OK");
  for (bool answered : {false, true}) {
    SCOPED_TRACE(answered ? "line in a call" : "line ringing");
    int first = test::loopback_connect(a_port);  // queued in the kernel, not yet taken
    ASSERT_GE(first, 0);
    send_text(2, dial_a());  // queued behind it
    std::string got;
    if (answered) {
      ASSERT_NE(std::string::npos, read_until(0, "RING").find("RING"));
      send_text(0, "ATA\r");
      ASSERT_NE(std::string::npos, read_until(0, "CONNECT").find("CONNECT"));
    }
    got = read_until(2, "BUSY", 3000);
    EXPECT_NE(std::string::npos, got.find("\r\nBUSY\r\n")) << got;
    EXPECT_EQ(std::string::npos, got.find("CONNECT")) << got;
    send_text(2, dial_a());  // the listener is closed now: refused outright
    got = read_until(2, "BUSY", 3000);
    EXPECT_NE(std::string::npos, got.find("\r\nBUSY\r\n")) << got;
    EXPECT_FALSE(carrier(2));
    close(first);
    if (answered) read_until(0, "NO CARRIER");
    // Back to idle: the next caller rings.
    int again = -1;
    for (int i = 0; i < 50 && again < 0; ++i) {
      read_until(0, "#", 50);
      again = test::loopback_connect(a_port);
    }
    ASSERT_GE(again, 0);
    ASSERT_NE(std::string::npos, read_until(0, "RING").find("RING"));
    close(again);
    read_until(0, "#", 300);
  }
}

TEST_F(VirtualModemTest, ThrottlePacesDataAtTheLineSpeed) {
  std::string error;
  ASSERT_TRUE(serial_open(2, "tcp:listen=127.0.0.1:0,speed=2400,throttle", error)) << error;
  send_text(2, "ATE0\r");
  read_until(2, "OK");
  send_text(2, dial_a());
  ASSERT_NE(std::string::npos, read_until(2, "CONNECT 2400").find("CONNECT 2400"));
  read_until(0, "RING");
  send_text(0, "ATA\r");
  read_until(0, "CONNECT");
  fake_clock_enable(WallTime{2026, 1, 1, 12, 0, 0, 0});
  std::string data(480, 'd');
  send_text(2, data);
  size_t received = 0;
  // Lets loopback deliver what was sent, without fake time passing.
  auto settle = [&] {
    for (int i = 0; i < 10; ++i) {
      fossil_call(kFnStatus << 8, 2);
      wait_events(0);
      usleep(1000);
      received += take(0).size();
    }
  };
  auto run_tenths = [&](int tenths) {
    for (int i = 0; i < tenths; ++i) {
      fake_clock_advance_tenths(1);
      settle();
    }
  };
  settle();
  EXPECT_LE(received, 30u);  // 240 bytes a second at 2400 bps
  run_tenths(10);
  EXPECT_GE(received, 240u);
  EXPECT_LE(received, 300u);
  run_tenths(11);
  EXPECT_EQ(480u, received);
}

}  // namespace
}  // namespace kvn

namespace kvn {
namespace {

// With several lines the modem rings for nobody itself: it hands each caller on, counts the lines
// in use, and once they are all in use a caller beyond them hears BUSY. One line is as it was.
TEST_F(VirtualModemTest, SeveralLinesHandCallersOnAndRefuseOnesBeyondThem) {
  std::string error;
  ASSERT_TRUE(serial_open(2, "tcp:listen=127.0.0.1:0,lines=2", error)) << error;
  ComLine modem = com_line(2);
  fossil_call(kFnInit << 8, 2);
  int port = serial_listen_port(2);
  EXPECT_EQ(2, com_lines(modem));
  int first = test::loopback_connect(port);
  ASSERT_GE(first, 0);
  int taken = -1;
  for (int i = 0; i < 100 && taken < 0; ++i) {
    wait_events(10);
    taken = com_take_caller(modem);
  }
  ASSERT_GE(taken, 0);
  EXPECT_FALSE(fossil_call(kFnStatus << 8, 2) & kStatusRing) << "the line that takes it rings";
  com_set_lines_busy(modem, 2);
  send_text(1, "ATE0\r");
  read_until(1, "OK");
  send_text(1, "ATDT127.0.0.1:" + std::to_string(port) + "\r");
  std::string got = read_until(1, "BUSY");
  EXPECT_NE(std::string::npos, got.find("\r\nBUSY\r\n")) << got;
  com_set_lines_busy(modem, 1);
  send_text(1, "ATDT127.0.0.1:" + std::to_string(port) + "\r");
  got = read_until(1, "CONNECT");
  EXPECT_NE(std::string::npos, got.find("CONNECT")) << got;
  close(taken);
  close(first);
  EXPECT_EQ(1, com_lines(test::test_line()));
}

}  // namespace
}  // namespace kvn
