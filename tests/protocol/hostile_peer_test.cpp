// Hostile and broken callers against the answering side, in-process on the fake clock: each call
// ends within the limits the protocol sets, and the state the next call starts from is clean.
#include <gtest/gtest.h>

#include "common/hostfiles.h"
#include "common/netlog.h"
#include "common/tables.h"
#include "common/timekeeping.h"
#include "protocol/answer.h"
#include "protocol/wire_peer.h"
#include "serial/handshake.h"
#include "support/scripted_peer.h"
#include "tools/hostkit/hostkit.h"

namespace kvn::test {
namespace {

std::string id(const std::string& node_id, const std::string& name) {
  return node_id + std::string(1, '\0') + name + std::string(1, '\0');
}
std::string command(int code, const std::string& arg = "") {
  return std::string(1, static_cast<char>(code)) + arg + (arg.empty() ? "" : std::string(1, '\0'));
}

class HostilePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    HostOptions o;
    o.id = "1-555-0100";
    o.name = "Alpha";
    hostkit_init(dir.path(), o);
    NodeSettings n;
    n.expect_pw = "secret";
    hostkit_add_node(dir.path(), "1-555-0200", "Bravo", n);
    fake_clock_enable(WallTime{2026, 1, 1, 12, 0, 0, 0});
    open_host(dir.path());
    set_console_stream(fopen("/dev/null", "w"));
  }
  void TearDown() override {
    close_host();
    fake_clock_disable();
    set_console_stream(nullptr);
  }
  ScratchDir dir;
};

TEST_F(HostilePeer, WellBehavedCallerIsServed) {
  ScriptedLine& line = attach_scripted_line();
  ScriptedCaller caller(line, CallerScript{{id("1-555-0200", "Bravo"), command(NET_PASSWORD, "secret"),
                                            command(NET_YMODEM, "1"), command(77), command(NET_END)}});
  answer_net_call();
  ASSERT_EQ(caller.received().size(), 3u);
  EXPECT_EQ(caller.received()[0].substr(0, 2), std::string("\x01\x00", 2));
  EXPECT_EQ(caller.received()[1].substr(0, 2), std::string("\x01\x00", 2));
  EXPECT_EQ(caller.received()[2].substr(0, 22), std::string("\x00Sorry, dunno how to!\x00", 22));
  EXPECT_TRUE(line.hung_up);
}

}  // namespace
}  // namespace kvn::test
