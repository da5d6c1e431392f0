// The tty back end against a pty pair: the data path, and the carrier that clocal supplies.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "support/test_line.h"
#include "common/netconfig.h"
#include "common/tables.h"
#include "serial/driver.h"
#include "support/test_support.h"

namespace kvn {
namespace {

// Runs the serial driver's tty setting on the slave side of a pseudo-terminal while the test plays
// the remote end through the master. Each test opens port 0 on the slave itself, so it can choose
// its options, then compares what the com calls report with what passes through the master or
// stands in the device's termios. The fixture makes a new pair per test and resets the driver
// before closing the master.
class TtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::reset_state(test::Layer::serial);
    master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(0, grantpt(master));
    ASSERT_EQ(0, unlockpt(master));
    slave = ptsname(master);
  }
  void TearDown() override {
    serial_reset();
    close(master);
  }
  // Collects at least `n` bytes, waiting up to two seconds for each arrival. On a timeout, error
  // or hangup it returns the shorter text, so the caller's comparison fails instead of the test
  // hanging.
  std::string read_master(size_t n) {
    std::string got;
    while (got.size() < n) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) break;
      char buf[256];
      ssize_t k = read(master, buf, sizeof buf);
      if (k <= 0) break;
      got.append(buf, static_cast<size_t>(k));
    }
    return got;
  }
  int master = -1;
  std::string slave;
};

TEST_F(TtyTest, DataPassesBothWaysEightBitClean) {
  std::string error;
  ASSERT_TRUE(serial_open(0, "tty:" + slave + ",clocal", error)) << error;
  com_init(test::test_line());
  EXPECT_EQ(1, com_carrier(test::test_line()));
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // All 256 values include CR, LF, Ctrl-C and XON/XOFF, which a terminal not in raw mode would
  // translate or swallow.
  com_write_block(test::test_line(), reinterpret_cast<const uint8_t*>(all.data()), static_cast<int>(all.size()));
  EXPECT_EQ(all, read_master(all.size()));
  ASSERT_EQ(256, write(master, all.data(), all.size()));
  uint8_t in[256];
  // The result 1 is not a byte count: all 256 bytes are compared next.
  EXPECT_EQ(1, com_read_block(test::test_line(), 3, in, sizeof in));
  EXPECT_EQ(0, memcmp(in, all.data(), sizeof in));
  ASSERT_EQ(1, write(master, "k", 1));
  EXPECT_EQ('k', com_getc_timed(test::test_line(), 2));
}

TEST_F(TtyTest, SpeedsIncludingNonStandardOnesReachTheDevice) {
  std::string error;
  ASSERT_TRUE(serial_open(0, "tty:" + slave + ",clocal", error)) << error;
  // Values are in tenths of the speed, so 1440 means 14400; that and 7200 have no POSIX speed
  // constant.
  for (int value : {240, 3840, 1440, 720}) {
    com_set_speed(test::test_line(), value);
    EXPECT_EQ(value * 10L, serial_port_speed(0)) << value;
  }
}

// A call handed over on a serial port goes on at the speed the host left the port at.
TEST_F(TtyTest, OpeningThePortKeepsTheSpeedItWasLeftAt) {
  int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  struct termios t;
  ASSERT_EQ(0, tcgetattr(fd, &t));
  cfsetispeed(&t, B2400);
  cfsetospeed(&t, B2400);
  ASSERT_EQ(0, tcsetattr(fd, TCSANOW, &t));
  std::string error;
  ASSERT_TRUE(serial_open(0, "tty:" + slave + ",clocal", error)) << error;
  EXPECT_EQ(2400, serial_port_speed(0));
  // Asks the device itself through the descriptor opened earlier, so the check does not rest on
  // the driver's own report.
  ASSERT_EQ(0, tcgetattr(fd, &t));
  EXPECT_EQ(static_cast<speed_t>(B2400), cfgetospeed(&t));
  close(fd);
}

TEST_F(TtyTest, WithoutClocalAPtyHasNoCarrier) {
  std::string error;
  ASSERT_TRUE(serial_open(0, "tty:" + slave, error)) << error;
  EXPECT_EQ(0, com_carrier(test::test_line()));
  EXPECT_EQ(-1, com_getc_timed(test::test_line(), 0));
}

TEST_F(TtyTest, BadSettingsAreRefusedWithAReason) {
  std::string error;
  for (const char* setting : {"tty:/no/such/device", "tty:", "tty:/dev/null", "tty:/dev/tty0,fast",
                           "tcp:", "tcp:listen=nowhere", "tcp:listen=127.0.0.1:1,speed=x",
                           "tcp:listen=127.0.0.1:0,loud", "tcp:listen=127.0.0.1:0,lines=0",
                           "tcp:listen=127.0.0.1:0,lines=65", "tcp:listen=127.0.0.1:0,lines=2x",
                           "serial:/dev/ttyS0"}) {
    // Emptied each round, so a reason left by the previous setting cannot pass for this one's.
    error.clear();
    EXPECT_FALSE(serial_open(0, setting, error)) << setting;
    EXPECT_FALSE(error.empty()) << setting;
  }
}

}  // namespace
}  // namespace kvn

namespace kvn {
namespace {

TEST_F(TtyTest, APortThatGoesAwayLosesItsCarrier) {
  std::string error;
  ASSERT_TRUE(serial_open(0, "tty:" + slave + ",clocal", error)) << error;
  EXPECT_EQ(1, com_carrier(test::test_line()));
  close(master);
  master = posix_openpt(O_RDWR | O_NOCTTY);  // for TearDown
  // A plain timeout gives -1 too; the carrier check that follows tells the two apart.
  EXPECT_EQ(-1, com_getc_timed(test::test_line(), 1));
  EXPECT_EQ(0, com_carrier(test::test_line()));
  uint8_t b = 'x';
  com_write_block(test::test_line(), &b, 1);  // returns: no carrier
}

}  // namespace
}  // namespace kvn
