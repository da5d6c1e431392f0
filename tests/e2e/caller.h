// A caller played by a test (in a child process) against a networker waiting on the virtual
// modem, with the networker's own transfer code: dial, the calling half of the handshake, and
// transfers sent and received one at a time.
#pragma once

#include <cstdio>
#include <string>

#include "common/host.h"
#include "common/netconfig.h"
#include "common/netlog.h"
#include "common/tables.h"
#include "e2e/whole_call.h"
#include "platform/platform.h"
#include "exchange/command.h"
#include "exchange/exchange.h"
#include "serial/driver.h"
#include "support/test_support.h"
#include "transfer/xmodem.h"
#include "support/the_call.h"

namespace kvn::e2e {


// The calling half of the handshake, by hand: the sequence once a second until the reply.
inline bool handshake() {
  const uint8_t sync[3] = {0xA5, 0xC3, 0x96}, reply[3] = {0x5A, 0x3C, 0x69};
  for (int attempt = 0; attempt < 30; ++attempt) {
    for (uint8_t b : sync) com_putc(test::the_call().line(), b);
    int matched = 0;
    for (int c; matched < 3 && (c = com_getc_timed(test::the_call().line(), 1)) >= 0;) {
      matched = c == reply[matched] ? matched + 1 : (c == reply[0] ? 1 : 0);
    }
    if (matched == 3) {
      com_putc(test::the_call().line(), 0x06);
      return true;
    }
  }
  return false;
}

inline void send_transfer(const std::string& bytes) {
  if (!send_start(test::the_call().xfer)) return;
  send_bytes(test::the_call().xfer, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  send_finish(test::the_call().xfer);
}

inline void command(const std::string& bytes) {
  send_transfer(bytes);
  get_net_cmd(test::the_call());
}

// Connects to a networker's virtual modem on `port` as port 0 of this process and runs the calling
// half of the handshake; false when the line or the handshake fails.
inline bool dial_and_handshake(int port) {
  // The networker logs the end of a call a moment before its modem listens again.
  int fd = test::loopback_connect(port);
  for (int i = 0; fd < 0 && i < 100; ++i) {
    usleep(100000);
    fd = test::loopback_connect(port);
  }
  if (fd < 0) return false;
  serial_reset();
  netconfig_reset(default_host());
  tables_reset(default_host());
  set_console_stream(fopen("/dev/null", "w"));
  serial_attach_fd(0, fd);
  return handshake();
}

}  // namespace kvn::e2e
