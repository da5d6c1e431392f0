// The fixture of the handshake and call set-up tests: a host Alpha (1-555-0100) with one node,
// Beta (1-555-0200), the host kit's netconfg.inp, the console echo collected, and a socketpair to
// script the other end of the line.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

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
#include "tools/hostkit/hostkit.h"

namespace kvn::test {

// Gives each test a reset serial layer, a host built in a scratch directory, and a console
// redirected into memory, which events() reads back. SetUp writes the host and its node to disk
// before loading them into the default host. Tests call attach_socketpair themselves, then play
// the remote end through sv[1] with peer_write and peer_read_available. TearDown undoes the state
// shared by the process: console stream, serial ports, host files and fake clock.
constexpr uint8_t kSyncBytes[3] = {0xA5, 0xC3, 0x96};
constexpr uint8_t kAckByte = 0x06;

inline std::vector<long> speeds_seen;
inline void record_speed(int, long bps) { speeds_seen.push_back(bps); }

inline void set_nonblocking_for_test(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

class HandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A write to a socket whose other end has closed then fails with EPIPE instead of killing the
    // test process.
    signal(SIGPIPE, SIG_IGN);
    test::reset_state(test::Layer::serial);
    HostOptions opts;
    opts.id = "1-555-0100";
    opts.name = "Alpha";
    hostkit_init(dir.path(), opts);
    NodeSettings node;
    node.dial = "ATDT127.0.0.1:1";
    hostkit_add_node(dir.path(), "1-555-0200", "Beta", node);
    load_tables(default_host(), false);
    default_host().files.net = open_host_file(kNodeFile);
    parse_netconfig(default_host(), hostkit_netconfig_text(512, 0));
    console = open_memstream(&console_buf, &console_len);
    set_console_stream(console);
  }
  void TearDown() override {
    // The stream is detached before it is closed, so no later echo reaches a closed FILE. The
    // buffer belongs to the caller and may be freed only after fclose.
    set_console_stream(nullptr);
    fclose(console);
    free(console_buf);
    serial_reset();
    host_files_close(default_host());
    fake_clock_disable();
  }
  std::string events() {
    // open_memstream brings console_buf and console_len up to date only on a flush or close.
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
    // The zero timeout takes what is already queued and never waits, so call this after the code
    // under test has replied.
    pollfd p{sv[1], POLLIN, 0};
    while (poll(&p, 1, 0) > 0) {
      ssize_t n = read(sv[1], buf, sizeof buf);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    return got;
  }

  ScratchDir dir;
  FILE* console = nullptr;
  char* console_buf = nullptr;
  size_t console_len = 0;
  int sv[2] = {-1, -1};
};

}  // namespace kvn::test
