// The com_* operations over a socketpair: their results, time-outs and carrier handling.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/test_line.h"
#include "common/host.h"
#include "common/netconfig.h"
#include "common/tables.h"
#include "common/timekeeping.h"
#include "platform/platform.h"
#include "serial/driver.h"
#include "support/scripted_line.h"
#include "support/test_support.h"

namespace kvn {
namespace {

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    test::reset_state(test::Layer::serial);
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    serial_attach_fd(0, sv[0]);
  }
  void TearDown() override {
    serial_reset();
    if (sv[1] >= 0) close(sv[1]);
    fake_clock_disable();
  }
  void peer_send(const char* s) { ASSERT_EQ((ssize_t)strlen(s), write(sv[1], s, strlen(s))); }
  void use_fake_clock() { fake_clock_enable(WallTime{2026, 1, 1, 12, 0, 0, 0}); }
  int sv[2] = {-1, -1};
};

TEST_F(DriverTest, GetcTimedReturnsWaitingByteAndTimesOutAfterSecondsTimesTenPlusOnePolls) {
  peer_send("A");
  EXPECT_EQ('A', com_getc_timed(test::test_line(), 0));
  use_fake_clock();
  struct Case { int seconds; uint32_t min_tenths, max_tenths; };
  for (Case c : {Case{0, 1, 2}, Case{3, 31, 32}}) {
    uint32_t t0 = monotonic_tenths();
    EXPECT_EQ(-1, com_getc_timed(test::test_line(), c.seconds));
    uint32_t spent = monotonic_tenths() - t0;
    EXPECT_GE(spent, c.min_tenths) << c.seconds;
    EXPECT_LE(spent, c.max_tenths) << c.seconds;
  }
  EXPECT_EQ(-1, com_getc_timed(test::test_line(), -1));
}

// On a socket line and on a pipe pair the wait for a byte is the line's own read: a byte that
// comes during it is taken, silence still times out on the clock, a stop request ends the wait at
// once, and a child forked after the waits began (it has no watcher thread of the pipe's read)
// still times out.
// A stop request ends a long wait at once.
void check_stop_ends_the_wait() {
  install_signal_handlers();
  clear_stop_request();
  pid_t parent = getpid();
  pid_t stopper = fork();
  if (stopper == 0) {
    usleep(300000);
    kill(parent, SIGTERM);
    _exit(0);
  }
  uint32_t t0 = monotonic_tenths();
  EXPECT_EQ(-1, com_getc_timed(test::test_line(), 60));
  EXPECT_LT(monotonic_tenths() - t0, 100u);  // ended by the request, not the minute
  EXPECT_TRUE(stop_requested());
  int st = 0;
  waitpid(stopper, &st, 0);
  clear_stop_request();
}

void check_waiting_line(int peer_out) {
  pid_t late = fork();
  if (late == 0) {
    usleep(300000);
    _exit(write(peer_out, "L", 1) == 1 ? 0 : 1);
  }
  EXPECT_EQ('L', com_getc_timed(test::test_line(), 5));
  int st = 0;
  waitpid(late, &st, 0);
  uint32_t t0 = monotonic_tenths();
  EXPECT_EQ(-1, com_getc_timed(test::test_line(), 1));
  EXPECT_GE(monotonic_tenths() - t0, 10u);
  check_stop_ends_the_wait();
  pid_t child = fork();
  if (child == 0) {
    uint32_t start = monotonic_tenths();
    bool timed_out = com_getc_timed(test::test_line(), 1) == -1 && monotonic_tenths() - start < 50;
    _exit(timed_out ? 0 : 1);
  }
  waitpid(child, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST_F(DriverTest, WaitOnASocketLineTakesTheByteTimesOutAndEndsOnAStopRequest) {
  check_waiting_line(sv[1]);
}

// A pipe line's first waits poll before they read, the later ones are reads the watcher thread
// keeps: both ways, from a fresh line (a stop request while its waits still poll, then the checks
// across the change) and from one whose watcher has started.
TEST_F(DriverTest, WaitOnAPipeLineTakesTheByteTimesOutAndEndsOnAStopRequest) {
  for (bool watched : {false, true}) {
    SCOPED_TRACE(watched ? "watched from the start" : "fresh line");
    int to_line[2], from_line[2];
    ASSERT_EQ(0, pipe(to_line));
    ASSERT_EQ(0, pipe(from_line));
    serial_attach_fds(0, to_line[0], from_line[1]);
    if (watched) {
      for (int i = 0; i < kPipeReadsBeforeWatcher; ++i) EXPECT_EQ(-1, com_getc_timed(test::test_line(), 0));
    } else {
      check_stop_ends_the_wait();
    }
    check_waiting_line(to_line[1]);
    // The line's reply still goes out while it waits through its own descriptor.
    com_putc(test::test_line(), 'R');
    char c = 0;
    EXPECT_EQ(1, read(from_line[0], &c, 1));
    EXPECT_EQ('R', c);
    close(to_line[1]);
    close(from_line[0]);
  }
}

// The wait for the answer to a block that was just written, on the line's own read: a peer that
// leaves during it, or left before it began (after the line's last look at it), ends the wait as a
// lost carrier, not by the minute's time-out, and one that answers and leaves has its answer taken
// first. On a socket line and on a pipe pair.
TEST_F(DriverTest, AnswerWaitAfterABlockEndsWhenThePeerLeaves) {
  struct Case {
    const char* name;
    bool pipe_pair;
    const char* answer;  // what the peer sends before it leaves
    int leave_ms;        // after the block was written; 0: before the block
  };
  for (Case c : {Case{"socket, during", false, "", 300}, Case{"socket, before", false, "", 0},
                 Case{"socket, answers", false, "\x06", 300}, Case{"pipe, during", true, "", 300},
                 Case{"pipe, before", true, "", 0}, Case{"pipe, answers", true, "\x06", 300}}) {
    SCOPED_TRACE(c.name);
    serial_reset();
    int peer_in = -1, peer_out = -1;
    if (c.pipe_pair) {
      int to_line[2], from_line[2];
      ASSERT_EQ(0, pipe(to_line));
      ASSERT_EQ(0, pipe(from_line));
      serial_attach_fds(0, to_line[0], from_line[1]);
      peer_out = to_line[1];
      peer_in = from_line[0];
    } else {
      int pair[2];
      ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
      serial_attach_fd(0, pair[0]);
      peer_out = peer_in = pair[1];
    }
    EXPECT_EQ(1, com_carrier(test::test_line()));  // the line's look at the peer, just now
    pid_t peer = -1;
    if (c.leave_ms == 0) {
      close(peer_out);
    } else {
      peer = fork();
      if (peer == 0) {
        usleep(c.leave_ms * 1000);
        size_t n = strlen(c.answer);
        _exit(n == 0 || write(peer_out, c.answer, n) == static_cast<ssize_t>(n) ? 0 : 1);
      }
      close(peer_out);
    }
    const uint8_t block[133] = {0x01, 0x01, 0xFE};
    com_write_block(test::test_line(), block, sizeof block);
    uint32_t t0 = monotonic_tenths();
    if (*c.answer) {
      EXPECT_EQ(0x06, com_getc_timed(test::test_line(), 60));
    }
    EXPECT_EQ(-1, com_getc_timed(test::test_line(), 60));
    EXPECT_LT(monotonic_tenths() - t0, 100u);  // ended by the peer's leaving, not the minute
    EXPECT_EQ(0, com_carrier(test::test_line()));
    int st = 0;
    if (peer > 0) waitpid(peer, &st, 0);
    if (peer_in != peer_out) close(peer_in);
  }
}

// A named pipe whose writer is gone before the line is made (a host that handed over the call and
// its last bytes, then left): the line opens at once, gives those bytes, then has no carrier.
TEST_F(DriverTest, APipeWhoseWriterLeftBeforeTheLineWasMadeGivesItsBytesAndEnds) {
  char dir[] = "/tmp/kvn-fifo.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  std::string fifo = std::string(dir) + "/in";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  int in = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  int writer = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(in, 0);
  ASSERT_EQ(1, write(writer, "Z", 1));
  close(writer);
  int from_line[2];
  ASSERT_EQ(0, pipe(from_line));
  serial_attach_fds(0, in, from_line[1]);
  EXPECT_EQ('Z', com_getc_timed(test::test_line(), 1));
  EXPECT_EQ(-1, com_getc_timed(test::test_line(), 1));
  EXPECT_EQ(0, com_carrier(test::test_line()));
  close(from_line[0]);
  unlink(fifo.c_str());
  rmdir(dir);
}

TEST_F(DriverTest, HighBytesAndNulPassUnchanged) {
  const uint8_t data[] = {0x00, 0xFF, 0x80, 0x0D};
  ASSERT_EQ(4, write(sv[1], data, 4));
  for (uint8_t b : data) EXPECT_EQ(b, com_getc_timed(test::test_line(), 1));
}

TEST_F(DriverTest, CarrierGoesWhenPeerClosesButBytesSentBeforeStayReadable) {
  EXPECT_EQ(1, com_carrier(test::test_line()));
  peer_send("xy");
  close(sv[1]);
  sv[1] = -1;
  EXPECT_EQ('x', com_getc_timed(test::test_line(), 1));
  EXPECT_EQ('y', com_getc_timed(test::test_line(), 1));
  use_fake_clock();
  uint32_t t0 = monotonic_tenths();
  EXPECT_EQ(-1, com_getc_timed(test::test_line(), 30));
  uint32_t spent = monotonic_tenths() - t0;
  EXPECT_GE(spent, 5u);  // the half-second confirmation
  EXPECT_LE(spent, 6u);
  EXPECT_EQ(0, com_carrier(test::test_line()));
}

// A frame's bytes taken in one piece when the line holds all of them: fewer leave them where they
// are for the reads that wait; a stop request or a carrier that is gone takes nothing either.
TEST_F(DriverTest, TakeBufferedTakesAllOrNothing) {
  peer_send("abcdefgh");
  EXPECT_EQ('a', com_getc_timed(test::test_line(), 1));  // the wait took the rest in as well
  EXPECT_EQ(7, com_buffered(test::test_line()));
  ComLine no_carrier = test::test_line();
  no_carrier.carrier = 3;  // nothing on port 3
  struct Case { const char* what; ComLine* line; bool stop; int length; const char* taken; };
  const Case cases[] = {
      {"more than is there", &test::test_line(), false, 8, nullptr},
      {"a stop request", &test::test_line(), true, 2, nullptr},
      {"no carrier", &no_carrier, false, 2, nullptr},
      {"nothing asked", &test::test_line(), false, 0, ""},
      {"part", &test::test_line(), false, 3, "bcd"},
      {"the rest", &test::test_line(), false, 4, "efgh"},
      {"an empty line", &test::test_line(), false, 1, nullptr},
  };
  int left = 7;
  for (const Case& c : cases) {
    if (c.stop) request_stop();
    char buf[16] = {};
    EXPECT_EQ(c.taken != nullptr, com_take_buffered(*c.line, reinterpret_cast<uint8_t*>(buf), c.length)) << c.what;
    clear_stop_request();
    if (c.taken) {
      EXPECT_STREQ(c.taken, buf) << c.what;
      left -= c.length;
    }
    EXPECT_EQ(left, com_buffered(test::test_line())) << c.what;
  }
  // Bytes the peer sent before it left are still taken whole; then the carrier is gone.
  peer_send("ij");
  close(sv[1]);
  sv[1] = -1;
  EXPECT_EQ('i', com_getc_timed(test::test_line(), 1));
  uint8_t j = 0;
  EXPECT_TRUE(com_take_buffered(test::test_line(), &j, 1));
  EXPECT_EQ('j', j);
  EXPECT_FALSE(com_take_buffered(test::test_line(), &j, 1));
}

TEST_F(DriverTest, LoweringDtrClosesTheLine) {
  com_lower_dtr(test::test_line());
  EXPECT_EQ(0, com_carrier(test::test_line()));
  char c;
  EXPECT_EQ(0, read(sv[1], &c, 1));  // the peer sees the close
}

TEST_F(DriverTest, ReadBlockCollectsPiecesAndStopsAtItsTimer) {
  uint8_t buf[8] = {};
  EXPECT_EQ(1, com_read_block(test::test_line(), 1, buf, 0));
  peer_send("abc");
  peer_send("def");
  EXPECT_EQ(1, com_read_block(test::test_line(), 2, buf, 6));
  EXPECT_EQ(0, memcmp(buf, "abcdef", 6));
  use_fake_clock();
  peer_send("gh");
  memset(buf, 0, sizeof buf);
  uint32_t t0 = monotonic_tenths();
  EXPECT_EQ(0, com_read_block(test::test_line(), 3, buf, 4));
  EXPECT_EQ(0, memcmp(buf, "gh", 2));  // what came stays in the buffer
  uint32_t spent = monotonic_tenths() - t0;
  EXPECT_GE(spent, 20u);
  EXPECT_LE(spent, 31u);
}

TEST_F(DriverTest, WritesGiveUpWhenCarrierIsGoneWhileTheBufferIsFull) {
  // The far end never reads, so the line fills up; then it goes away.
  pid_t child = fork();
  if (child == 0) {
    usleep(300000);
    _exit(0);
  }
  close(sv[1]);
  sv[1] = -1;
  std::vector<uint8_t> big(1 << 20, 'z');
  com_write_block(test::test_line(), big.data(), static_cast<int>(big.size()));  // returns instead of hanging
  com_putc(test::test_line(), 'q');
  waitpid(child, nullptr, 0);
  EXPECT_EQ(0, com_carrier(test::test_line()));
}

// The peer sent its last bytes and closed: writes have nowhere to go and must not wait for the
// carrier, which lasts until those bytes are read.
// Status reads between waits answer from what the waits took in, news at most a tenth of a second
// old; a peer that left while nothing waited (before the start-up's carrier test, say) is found
// gone once that tenth has passed, after its last bytes.
TEST_F(DriverTest, PeerThatLeftWhileNothingWaitedIsFoundGone) {
  peer_send("k");
  close(sv[1]);
  sv[1] = -1;
  use_fake_clock();
  EXPECT_EQ(1, com_carrier(test::test_line()));
  EXPECT_EQ('k', com_getc(test::test_line()));
  fake_clock_advance_tenths(1);
  EXPECT_EQ(0, com_carrier(test::test_line()));
}

TEST_F(DriverTest, WritesToAClosedPeerReturnWhileItsLastBytesAreStillUnread) {
  peer_send("xyz");
  close(sv[1]);
  sv[1] = -1;
  alarm(10);  // a hang fails the test instead of the run
  std::vector<uint8_t> block(1024, 'b');
  for (int i = 0; i < 3; ++i) com_write_block(test::test_line(), block.data(), static_cast<int>(block.size()));
  com_putc(test::test_line(), 'q');
  alarm(0);
  EXPECT_EQ('x', com_getc_timed(test::test_line(), 1));
  EXPECT_EQ('y', com_getc_timed(test::test_line(), 1));
  EXPECT_EQ('z', com_getc_timed(test::test_line(), 1));
  use_fake_clock();
  EXPECT_EQ(-1, com_getc_timed(test::test_line(), 1));
  EXPECT_EQ(0, com_carrier(test::test_line()));
}

TEST_F(DriverTest, SetSpeedTakesTableIndexOrSpeedAndProgramsTheUartForOthers) {
  struct Case { int value; long bps; };
  for (Case c : {Case{2, 2400}, Case{240, 2400}, Case{60, 600}, Case{1440, 14400},
                 Case{720, 7200}, Case{11, 38400}, Case{2880, 28800}}) {
    com_set_speed(test::test_line(), c.value);
    EXPECT_EQ(c.bps, serial_port_speed(0)) << c.value;
  }
  com_set_speed(test::test_line(), 1440);
  uart_out(0x3FB, uart_in(0x3FB) | 0x80);
  EXPECT_EQ(8, uart_in(0x3F8) | uart_in(0x3F9) << 8);
  uart_out(0x3FB, uart_in(0x3FB) & 0x7F);
}

TEST_F(DriverTest, NonDriverSpeedOnThirdPortProgramsTheSecondPortsRegisters) {
  int sp[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sp));
  serial_attach_fd(1, sp[0]);
  fossil_set_speed(2, 1200);  // 12000 bps: divisor 10 into 2F8/2F9, which is 11520 bps
  EXPECT_EQ(11520, serial_port_speed(1));
  EXPECT_EQ(0, serial_port_speed(2));
  close(sp[1]);
}

TEST_F(DriverTest, CarrierIsTestedOnTheHostPortWhileDataUseComport) {
  default_host().cfg.set_carrier_port(3);  // nothing on port 3
  ComLine on_three = host_line(default_host());
  EXPECT_EQ(0, on_three.port);
  EXPECT_EQ(0, com_carrier(on_three));
  default_host().cfg.set_carrier_port(0);
  ComLine on_zero = host_line(default_host());
  EXPECT_EQ(1, com_carrier(on_zero));
}

// Blocks longer than one driver call can move (65535 bytes) go and come whole.
TEST_F(DriverTest, BlocksOfSixtyFourKilobytesAndMoreMoveWhole) {
  const int kSize = 65536;
  pid_t child = fork();
  if (child == 0) {  // echoes what it got once all of it is there
    std::vector<uint8_t> got;
    uint8_t buf[8192];
    while (got.size() < static_cast<size_t>(kSize)) {
      ssize_t n = read(sv[1], buf, sizeof buf);
      if (n <= 0) _exit(1);
      got.insert(got.end(), buf, buf + n);
    }
    for (size_t off = 0; off < got.size();) {
      ssize_t n = write(sv[1], got.data() + off, got.size() - off);
      if (n <= 0) _exit(2);
      off += static_cast<size_t>(n);
    }
    _exit(0);
  }
  std::vector<uint8_t> out(kSize), in(kSize);
  for (int i = 0; i < kSize; ++i) out[i] = static_cast<uint8_t>(i * 13);
  alarm(20);  // a hang fails the test instead of the run
  com_write_block(test::test_line(), out.data(), kSize);
  EXPECT_EQ(1, com_read_block(test::test_line(), 10, in.data(), kSize));
  alarm(0);
  EXPECT_EQ(out, in);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// Two processes, each with one end attached to its port 0.
TEST_F(DriverTest, TwoProcessesEchoThroughTheGate) {
  pid_t child = fork();
  if (child == 0) {
    serial_reset();
    serial_attach_fd(0, sv[1]);
    for (int i = 0; i < 100; ++i) {
      int c = com_getc_timed(test::test_line(), 5);
      if (c < 0) _exit(1);
      com_putc(test::test_line(), c ^ 0xFF);
    }
    uint8_t block[1024];
    if (!com_read_block(test::test_line(), 5, block, sizeof block)) _exit(2);
    com_write_block(test::test_line(), block, sizeof block);
    while (!com_output_empty(test::test_line())) give_up_slice();
    _exit(0);
  }
  close(sv[1]);
  sv[1] = -1;
  for (int i = 0; i < 100; ++i) {
    com_putc(test::test_line(), i);
    EXPECT_EQ((i ^ 0xFF) & 0xFF, com_getc_timed(test::test_line(), 5));
  }
  uint8_t out[1024], in[1024];
  for (int i = 0; i < 1024; ++i) out[i] = static_cast<uint8_t>(i * 7);
  com_write_block(test::test_line(), out, sizeof out);
  EXPECT_EQ(1, com_read_block(test::test_line(), 5, in, sizeof in));
  EXPECT_EQ(0, memcmp(in, out, sizeof in));
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// What the driver tells of a line's pace: a serial port's set speed and a paced virtual modem's
// as speed/10, a socket's (an unpaced virtual modem whatever speed it shows, an attached or stdio
// line) as unlimited.
TEST_F(DriverTest, LinePaceIsTheSpeedOfPacedLinesAndUnlimitedOnSockets) {
  EXPECT_EQ(kPaceUnlimited, com_line_pace(test::test_line()));
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(0, grantpt(master));
  ASSERT_EQ(0, unlockpt(master));
  struct Case {
    std::string setting;
    int speed10;  // given to the port first
    uint16_t pace;
  };
  for (const Case& c : {Case{std::string("tty:") + ptsname(master) + ",clocal", 960, 960},
                        Case{std::string("tty:") + ptsname(master) + ",clocal", 1440, 1440},
                        Case{"tcp:listen=127.0.0.1:0,speed=9600", 3840, kPaceUnlimited},
                        Case{"tcp:listen=127.0.0.1:0,throttle", 240, 240},
                        Case{"tcp:listen=127.0.0.1:0,speed=9600,throttle", 240, 960}}) {
    std::string error;
    ASSERT_TRUE(serial_open(1, c.setting, error)) << error;
    fossil_set_speed(1, c.speed10);
    EXPECT_EQ(c.pace, fossil_call(kFnLinePace << 8, 1)) << c.setting << " at " << c.speed10;
  }
  serial_reset();
  close(master);
}

// A peer that once asked to be called at a time now past, and has nothing more to send: the waits
// must still run their course on the fake clock instead of ending at once for ever.
TEST(ScriptedLineWaits, ASpentWakeUpLetsTheFakeClockRunOn) {
  test::reset_state(test::Layer::serial);
  fake_clock_enable(WallTime{2026, 1, 1, 12, 0, 0, 0});
  test::ScriptedLine& line = test::attach_scripted_line();
  line.peer = [](test::ScriptedLine& l, uint32_t now) {
    if (now == 0) l.wake_at(1);
  };
  uint32_t t0 = monotonic_tenths();
  EXPECT_EQ(-1, com_getc_timed(test::test_line(), 2));
  uint8_t buf[4];
  EXPECT_EQ(0, com_read_block(test::test_line(), 1, buf, sizeof buf));
  EXPECT_GE(monotonic_tenths() - t0, 30u);
  serial_reset();
  fake_clock_disable();
}

}  // namespace
}  // namespace kvn
