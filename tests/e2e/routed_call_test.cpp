// Routed mail across three KVNnetworker processes: Alpha knows Bravo, Bravo knows Charlie, and
// Alpha has Charlie only as a destination reached through Bravo (its route table says so). Alpha
// calls Bravo, later Bravo calls Charlie.
#include <gtest/gtest.h>

#include "e2e/mail_harness.h"
#include "support/test_support.h"

namespace kvn {
namespace {

using namespace e2e;

// Builds three fresh hosts per test and moves mail between them one callout pass at a time, so a
// test can look at the queue files, node flags and net logs between hops. SetUp fixes the node
// tables and routes, call() runs a caller against an optional answerer, and the tests compare what
// is left on disk. The answerer's pid is shared through waiter_: whoever reaps that process must
// set it back to -1, because TearDown kills whatever is still recorded there.
class RoutedCall : public ::testing::Test {
 protected:
  void SetUp() override {
    alpha_ = scratch_.file("alpha");
    bravo_ = scratch_.file("bravo");
    charlie_ = scratch_.file("charlie");
    port_a_ = test::free_tcp_port();
    port_b_ = test::free_tcp_port();
    port_c_ = test::free_tcp_port();
    init(alpha_, "1-555-0100", "Alpha");
    init(bravo_, "1-555-0200", "Bravo");
    init(charlie_, "1-555-0300", "Charlie");
    hostkit_add_user(alpha_, "Ann");
    hostkit_add_user(charlie_, "Carol");
    // The order of these adds matters: the tests pass the resulting index to node_flags, and
    // Alpha's list files carry it too, 000001.rml for Charlie and 000002.rml for Delta.
    node(alpha_, "1-555-0200", "Bravo", port_b_);  // 0
    node(alpha_, "1-555-0300", "Charlie", 0);      // 1: a destination only
    node(alpha_, "1-555-0900", "Delta", 0);        // 2: nobody further on knows it
    // With port 0 Bravo never dials Alpha back, so Charlie is the one node its callout pass can
    // call.
    node(bravo_, "1-555-0100", "Alpha", 0);
    node(bravo_, "1-555-0300", "Charlie", port_c_);
    node(charlie_, "1-555-0200", "Bravo", 0);
    // Both routes name Bravo as the next hop, but Bravo's own table has no Delta, which is what
    // makes the second route a dead end.
    host_kit({"-C", alpha_, "route", "add", "1-555-0300", "1-555-0200"});
    host_kit({"-C", alpha_, "route", "add", "1-555-0900", "1-555-0200"});
  }
  void TearDown() override {
    // Positive only when a test stopped before reaping its answerer. The guard matters, since kill
    // with -1 would signal every process this user may signal.
    if (waiter_ > 0) {
      kill(waiter_, SIGKILL);
      waitpid(waiter_, nullptr, 0);
    }
  }

  static void init(const std::string& dir, const char* id, const char* name) {
    HostOptions o;
    o.id = id;
    o.name = name;
    hostkit_init(dir, o);
  }
  // A neighbour dialled on `port`, or (port 0) a node this host never calls.
  static void node(const std::string& dir, const char* id, const char* name, int port) {
    NodeSettings s;
    if (port) {
      s.dial = "ATDT127.0.0.1:" + std::to_string(port);
    } else {
      s.flags = kNodeNoCallout;
    }
    hostkit_add_node(dir, id, name, s);
  }
  void host_kit(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::string text;
    // A failure here leaves just this helper, with `out` untouched; the calling function carries
    // on.
    ASSERT_EQ(0, run_kvnhost(args, scratch_.path(), text)) << text;
    if (out) *out = text;
  }

  // `caller` makes one callout pass while `answerer` (if any) waits for calls on `port`.
  void call(const std::string& caller, int caller_port, const std::string& answerer, int port) {
    if (!answerer.empty()) {
      waiter_ = start_networker(answerer, port, "5", scratch_.file("waiter.out"));
      // If the answerer never logs its start, this returns with waiter_ still set and TearDown
      // ends the process.
      ASSERT_TRUE(wait_for_event(answerer, "1:", 20));
    }
    // The net log may hold lines of earlier calls, so they are counted before the caller starts:
    // with one "17:" there already, the wait below is for the second.
    int done = answerer.empty() ? 0 : count(netlog(answerer), "17:");
    pid_t pid = start_networker(caller, caller_port, "callout", scratch_.file("caller.out"));
    // Status 0 is expected even when nobody answers; a failed call is not a failed pass.
    EXPECT_EQ(wait_exit(pid, 120), 0);
    if (answerer.empty()) return;
    // The caller can exit before the answerer has finished its side, so SIGTERM waits for the new
    // "17:" line.
    EXPECT_TRUE(wait_for_event(answerer, "17:", 30, done + 1));
    kill(waiter_, SIGTERM);
    EXPECT_EQ(wait_exit(waiter_, 30), 0);
    // The pid is reaped and may be reused, so TearDown must not signal it.
    waiter_ = -1;
  }

  test::ScratchDir scratch_;
  std::string alpha_, bravo_, charlie_;
  int port_a_ = 0, port_b_ = 0, port_c_ = 0;
  pid_t waiter_ = -1;
};

TEST_F(RoutedCall, MailCrossesTwoHopsAndWaitsWhileTheLastIsUnreachable) {
  host_kit({"-C", alpha_, "mail", "--from", "Ann", "--to", "Carol@1-555-0300",
            "Hello Carol, via Bravo."});
  // Queued mail shows in two places, the list file and the flag on the node; both must appear and
  // vanish together. The flag sits on Bravo (0), the next hop, not on Charlie (1).
  EXPECT_TRUE(file_exists(alpha_ + "/net/000001.rml"));
  EXPECT_TRUE(node_flags(alpha_, 0) & kNodeRouteMail);

  call(alpha_, port_a_, bravo_, port_b_);
  EXPECT_FALSE(file_exists(alpha_ + "/net/000001.rml"));
  EXPECT_FALSE(node_flags(alpha_, 0) & kNodeRouteMail);
  EXPECT_TRUE(has(netlog(bravo_), "40:Getting direct route mail for Charlie"));
  EXPECT_TRUE(node_flags(bravo_, 1) & kNodeRouteMail);
  std::string nodes;
  host_kit({"-C", bravo_, "nodes"}, &nodes);
  EXPECT_NE(nodes.find("route-mail"), std::string::npos) << nodes;
  EXPECT_NE(nodes.find("transit mail for 1-555-0300: "), std::string::npos) << nodes;
  EXPECT_NE(nodes.find(" bytes (001001.rtl)"), std::string::npos) << nodes;

  // The transit file and its flag must survive a failed call, or the letter would be lost at the
  // hub.
  call(bravo_, port_b_, "", 0);  // Charlie is not listening: the call fails
  EXPECT_TRUE(file_exists(bravo_ + "/net/001001.rtl"));
  EXPECT_TRUE(node_flags(bravo_, 1) & kNodeRouteMail);

  call(bravo_, port_b_, charlie_, port_c_);
  EXPECT_FALSE(file_exists(bravo_ + "/net/001001.rtl"));
  EXPECT_FALSE(node_flags(bravo_, 1) & kNodeRouteMail);
  EXPECT_TRUE(has(netlog(charlie_), "40:Getting route mail for us"));
  auto carol = mailbox_of(charlie_, "Carol");
  ASSERT_EQ(carol.size(), 1u);
  EXPECT_EQ(carol[0].text, "Hello Carol, via Bravo.");
  EXPECT_EQ(carol[0].author, "Ann");
  // The letter keeps its origin: Alpha's name and id, not those of Bravo, which delivered it.
  EXPECT_EQ(carol[0].node_name, "Alpha");
  EXPECT_EQ(carol[0].orig_id, "1-555-0100");
}

TEST_F(RoutedCall, MailForADestinationNobodyKnowsStaysQueued) {
  host_kit({"-C", alpha_, "mail", "--from", "Ann", "--to", "Dee@1-555-0900", "Anyone there?"});
  // Kept to show that a refused transfer leaves the list unchanged, byte for byte.
  std::string list = test::read_file(alpha_ + "/net/000002.rml");
  call(alpha_, port_a_, bravo_, port_b_);
  EXPECT_EQ(test::read_file(alpha_ + "/net/000002.rml"), list);
  EXPECT_TRUE(node_flags(alpha_, 0) & kNodeRouteMail);
  EXPECT_TRUE(has(netlog(alpha_), "40:Route mail reply bad (Delta (15550900) unknown)!"));
  EXPECT_TRUE(has(netlog(bravo_), "43:Delta (15550900) unknown"));
}

// A hub of two lines: routed mail comes in on one line while a neighbour's call stores a letter
// on the other, and goes on from a line of a callout pass; every letter arrives once and the
// hosts stay whole.
TEST_F(RoutedCall, RoutedMailCrossesAHubOfTwoLinesWhileAnotherLineStores) {
  std::string echo = scratch_.file("echo");
  int port_e = test::free_tcp_port();
  init(echo, "1-555-0500", "Echo");
  hostkit_add_user(echo, "Eve");
  hostkit_add_user(bravo_, "Bob");
  node(echo, "1-555-0200", "Bravo", port_b_);
  // Added last, Echo becomes Bravo's node 2 and Charlie stays 1, which the flag checks below rely
  // on.
  node(bravo_, "1-555-0500", "Echo", 0);
  host_kit({"-C", alpha_, "mail", "--from", "Ann", "--to", "Carol@1-555-0300", "Hello Carol, via Bravo."});
  host_kit({"-C", echo, "mail", "--from", "Eve", "--to", "Bob@1-555-0200", "Hello Bob."});

  waiter_ = start_networker(bravo_, port_b_, "5", scratch_.file("waiter.out"), ",lines=2");
  ASSERT_TRUE(wait_for_event(bravo_, "1:", 20));
  pid_t a = start_networker(alpha_, port_a_, "callout", scratch_.file("alpha.out"));
  // Both callers run before either is waited for, so their calls can overlap on Bravo's two lines.
  pid_t e = start_networker(echo, port_e, "callout", scratch_.file("echo.out"));
  EXPECT_EQ(wait_exit(a, 120), 0);
  EXPECT_EQ(wait_exit(e, 120), 0);
  // One "17:" per caller; Bravo's log is new in this test, so the count starts from nothing.
  EXPECT_TRUE(wait_for_event(bravo_, "17:", 30, 2)) << test::read_file(scratch_.file("waiter.out"));
  kill(waiter_, SIGTERM);
  EXPECT_EQ(wait_exit(waiter_, 30), 0);
  waiter_ = -1;
  EXPECT_FALSE(file_exists(alpha_ + "/net/000001.rml"));
  EXPECT_TRUE(file_exists(bravo_ + "/net/001001.rtl"));
  EXPECT_TRUE(node_flags(bravo_, 1) & kNodeRouteMail);
  auto bob = mailbox_of(bravo_, "Bob");
  ASSERT_EQ(bob.size(), 1u);
  EXPECT_EQ(bob[0].text, "Hello Bob.");

  waiter_ = start_networker(charlie_, port_c_, "5", scratch_.file("charlie.out"));
  ASSERT_TRUE(wait_for_event(charlie_, "1:", 20));
  pid_t b = start_networker(bravo_, port_b_, "callout", scratch_.file("bravo.out"), ",lines=2");
  EXPECT_EQ(wait_exit(b, 120), 0) << test::read_file(scratch_.file("bravo.out"));
  EXPECT_TRUE(wait_for_event(charlie_, "17:", 30));
  kill(waiter_, SIGTERM);
  EXPECT_EQ(wait_exit(waiter_, 30), 0);
  waiter_ = -1;
  EXPECT_FALSE(file_exists(bravo_ + "/net/001001.rtl"));
  EXPECT_FALSE(node_flags(bravo_, 1) & kNodeRouteMail);
  auto carol = mailbox_of(charlie_, "Carol");
  // Exactly one letter: a second copy fails here just as a lost one does.
  ASSERT_EQ(carol.size(), 1u);
  EXPECT_EQ(carol[0].text, "Hello Carol, via Bravo.");
  for (const std::string& dir : {alpha_, bravo_, charlie_, echo}) {
    std::string text;
    EXPECT_EQ(0, run_kvnhost({"-C", dir, "check"}, scratch_.path(), text)) << dir << ": " << text;
    std::vector<std::string> names;
    list_directory(dir + "/net", names);
    // rfind with position 0 tests the start of the name: ".kvn-send-7" gives 0 and fails,
    // "netlog.sys" gives npos and passes.
    for (const auto& n : names) EXPECT_NE(n.rfind(".kvn-send-", 0), 0u) << dir << ": " << n << " left taken";
  }
}

}  // namespace
}  // namespace kvn
