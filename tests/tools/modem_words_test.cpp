// The netconfg.inp a new host gets, driving the virtual modem through the networker's own modem
// control: every result the modem gives must be a word the configuration knows.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include "support/test_line.h"
#include "common/host.h"
#include "common/netconfig.h"
#include "common/nodes.h"
#include "common/tables.h"
#include "networker/networker.h"
#include "platform/platform.h"
#include "protocol/call_setup.h"
#include "serial/driver.h"
#include "serial/modem.h"
#include "support/test_support.h"
#include "tools/hostkit/hostkit.h"

namespace kvn {
namespace {

// A listening socket on 127.0.0.1 that stands for the node dialled; it only accepts.
struct Listener {
  int fd = -1;
  int port = 0;
  // The port is passed in to be filled, so a test can dial the number this socket really got.
  Listener() { fd = test::loopback_listener(port); }
  ~Listener() { close(fd); }
};

class ModemWordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writing to a socket whose other end has closed raises SIGPIPE, which would end the whole
    // test program.
    signal(SIGPIPE, SIG_IGN);
    hostkit_init(dir.path(), HostOptions{});
    reset_run_state();
    load_tables(default_host(), false);
    read_netconfig(default_host());
    std::string error;
    ASSERT_TRUE(serial_open(0, "tcp:listen=127.0.0.1:0", error)) << error;
  }
  void TearDown() override { reset_run_state(); }
  // Each call adds a fresh node and reads it back, so the dial string goes through the node file
  // first. nodes_added gives both the id and the record index: the first call makes 1-555-0200 at
  // index 0, the second 1-555-0201 at index 1. The result indexes netconfig.results, and a
  // negative one means no word matched.
  int dial(const std::string& dial_string) {
    NodeSettings s;
    s.dial = dial_string;
    hostkit_add_node(dir.path(), "1-555-0" + std::to_string(200 + nodes_added), "Node " +
                     std::to_string(nodes_added), s);
    NodeRecord node = hostkit_read_node(dir.path(), nodes_added++);
    return modem_dial(test::test_line(), default_host(), node.speed(), dial_command(default_host(), node));
  }
  test::ScratchDir dir;
  int nodes_added = 0;
};

TEST_F(ModemWordsTest, DialResultsAreKnownWords) {
  Listener node;
  int i = dial("ATDT127.0.0.1:" + std::to_string(node.port));
  ASSERT_GE(i, 0) << "no result word matched";
  EXPECT_GT(default_host().netconfig.results[i].code, kResultBusy) << default_host().netconfig.results[i].text;
  EXPECT_TRUE(com_carrier(test::test_line()));
  // The line is hung up here because the second dial uses the same one.
  modem_hangup(test::test_line(), default_host());

  int port;
  {
    // The inner scope closes the socket but keeps its port number, so the next dial meets a port
    // with no listener and is refused.
    Listener gone;
    port = gone.port;
  }
  i = dial("ATDT127.0.0.1:" + std::to_string(port));
  ASSERT_GE(i, 0);
  EXPECT_EQ(default_host().netconfig.results[i].code, kResultBusy) << default_host().netconfig.results[i].text;
}

TEST_F(ModemWordsTest, RingTextAndAnswerCommandAnswerACaller) {
  int caller = test::loopback_connect(serial_listen_port(0));
  ASSERT_GE(caller, 0);
  // The same RingWatch goes into every modem_ring call, so it has to outlive the loop passes.
  RingWatch ring;
  bool rang = false;
  // At most 500 passes of 10 each, so a ring that never matches fails the test instead of hanging
  // it.
  for (int waited = 0; waited < 5000 && !rang; waited += 10) {
    wait_events(10);
    while (!rang && com_char_ready(test::test_line())) rang = modem_ring(test::test_line(), default_host(), ring);
  }
  ASSERT_TRUE(rang) << "the ring text never matched";
  modem_send(test::test_line(), default_host(), default_host().netconfig.modem_answer);
  bool up = false;
  for (int waited = 0; waited < 5000 && !up; waited += 10) {
    wait_events(10);
    up = com_carrier(test::test_line());
  }
  EXPECT_TRUE(up);
  close(caller);
}

}  // namespace
}  // namespace kvn
