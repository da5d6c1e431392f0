#include <gtest/gtest.h>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "common/host.h"
#include "common/host_fixture.h"
#include "common/tables.h"
#include "common/timekeeping.h"
#include "networker/networker.h"
#include "platform/platform.h"
#include "protocol/call_setup.h"
#include "serial/modem.h"

namespace kvn {
namespace {

struct Placed {
  int index;
  int mail_only;
  uint32_t at;  // monotonic tenths
};
std::vector<Placed> calls;
CallOutcome outcome = CallOutcome::done;
CallOutcome record_call(kvn::Call& call, int index) {
  calls.push_back({index, call.mail_only ? 1 : 0, monotonic_tenths()});
  return outcome;
}

class CalloutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_clock_enable({2026, 12, 23, 10, 0, 0, 0});
    test::HostSpec s;
    s.nodes = 4;
    test::make_host(s);
    passes.place = record_call;
    calls.clear();
    outcome = CallOutcome::done;
    clear_stop_request();
  }
  void TearDown() override {
    fake_clock_disable();
  }
  void set_flags(int i, uint16_t flags) { default_host().nettab[i].set_flags(kNodeInUse | flags); }
  std::vector<int> called() {
    std::vector<int> v;
    for (const auto& c : calls) v.push_back(c.index);
    return v;
  }
  test::ScratchDir dir;
  Callouts passes;
};

TEST_F(CalloutTest, AutomaticPassesCallOneNodeAndGoRoundTheTable) {
  set_flags(2, kNodeMailWaiting);
  set_flags(3, kNodePoll);
  uint32_t before = monotonic_tenths();
  callout_pass(passes, 0);
  EXPECT_EQ(called(), std::vector<int>{2});
  EXPECT_EQ(monotonic_tenths() - before, 30u);  // three seconds before the call
  callout_pass(passes, 0);
  callout_pass(passes, 0);
  EXPECT_EQ(called(), (std::vector<int>{2, 3, 2}));
  EXPECT_EQ(passes.next, 2);
}

TEST_F(CalloutTest, FullPassStartsAtNodeOneAndEndsAtNodeZero) {
  set_flags(0, kNodePoll);
  set_flags(2, kNodePoll);
  set_flags(3, kNodePoll);
  default_host().nettab[3].set_options(0x10);  // upper bits: never called by a pass
  callout_pass(passes, 3);
  EXPECT_EQ(called(), (std::vector<int>{2, 0}));
  EXPECT_EQ(calls[0].mail_only, 0);
  calls.clear();
  callout_pass(passes, 6);
  EXPECT_EQ(called(), (std::vector<int>{2, 0}));
  EXPECT_EQ(calls[0].mail_only, 1);
  calls.clear();
  callout_pass(passes, 1);  // each call is a call of its own pass's kind
  for (const auto& c : calls) EXPECT_EQ(c.mail_only, 0);
}

TEST_F(CalloutTest, EmptyTableAndRingFlag) {
  RingWatch ring;
  ring.seen = true;
  default_host().netcfg.set_node_count(0);
  default_host().nettab.clear();
  callout_pass(passes, 3, nullptr, &ring);
  EXPECT_FALSE(ring.seen);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(passes.next, 0);
}

TEST_F(CalloutTest, MailRoomMustBeNamedMail) {
  default_host().roomtab[1].set_name("Lobby2");
  callout_pass(passes, 3);  // nobody to call: the check is never reached
  set_flags(1, kNodePoll);
  EXPECT_EXIT(test::as_program([this] { callout_pass(passes, 3); }), ::testing::ExitedWithCode(0), "crash 9999");
}

TEST_F(CalloutTest, WaitLoopKeys) {
  set_flags(1, kNodePoll);
  keyboard_push_for_test(27);
  wait_for_calls(passes, 18000);
  EXPECT_TRUE(calls.empty());  // ESC ends the wait before any pass

  keyboard_push_for_test('x');  // first look: the callout timer starts expired
  keyboard_push_for_test('c');
  keyboard_push_for_test(27);
  wait_for_calls(passes, 18000);
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(CalloutTest, WaitLoopEndsWhenTheTimeIsUp) {
  set_flags(1, kNodePoll);
  uint32_t before = monotonic_tenths();
  wait_for_calls(passes, 1200);
  uint32_t waited = monotonic_tenths() - before;
  EXPECT_GE(waited, 1200u);
  EXPECT_LT(waited, 1210u);
  // Passes come 5 to 241 s apart (the clock starts at second 0 of a minute: 5 s first).
  EXPECT_GE(calls.size(), 2u);
  EXPECT_LE(calls.size(), 2u * 60 / 5 + 1);
}

// Both nodes called each other at once: the call that met a busy line or failed its handshake is
// tried again after a short random while, first in the pass, a bounded number of times; then the
// usual timer and round of the table hold again.
TEST_F(CalloutTest, CollidedCallIsTriedAgainSoonAfterARandomBackOff) {
  set_flags(1, kNodePoll);
  set_flags(2, kNodePoll);
  outcome = CallOutcome::collided;
  wait_for_calls(passes, 6000);  // the back-offs, then one usual wait of at most 245 s
  ASSERT_GE(calls.size(), static_cast<size_t>(kBackOffTries) + 2);
  std::vector<int> first;
  for (int i = 0; i <= kBackOffTries + 1; ++i) first.push_back(calls[i].index);
  EXPECT_EQ(first, (std::vector<int>{1, 1, 1, 1, 2}));
  for (int i = 1; i <= kBackOffTries; ++i) {
    uint32_t gap = calls[i].at - calls[i - 1].at;
    EXPECT_GE(gap, kBackOffMin + 30u);  // the back-off and the three seconds before a call
    EXPECT_LE(gap, kBackOffMax + 31u);
  }
  // A pass whose call went through (or was not answered) keeps the usual timer.
  calls.clear();
  outcome = CallOutcome::not_answered;
  wait_for_calls(passes, 600);
  ASSERT_GE(calls.size(), 1u);
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_NE(calls[i].index, calls[i - 1].index);
}

TEST_F(CalloutTest, StopRequestEndsTheWaitAndThePass) {
  set_flags(1, kNodePoll);
  request_stop();
  wait_for_calls(passes, 18000);
  callout_pass(passes, 3);
  EXPECT_TRUE(calls.empty());
  clear_stop_request();
}

// SIGTERM during the three seconds before a call cuts the wait short and places no call.
TEST_F(CalloutTest, StopDuringTheWaitBeforeACallPlacesNoCall) {
  fake_clock_disable();  // a real wait, for a real signal to land in
  install_signal_handlers();
  set_flags(1, kNodePoll);
  pid_t parent = getpid();
  pid_t child = fork();
  if (child == 0) {
    usleep(200 * 1000);
    kill(parent, SIGTERM);
    _exit(0);
  }
  callout_pass(passes, 3);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(stop_requested());
  EXPECT_TRUE(calls.empty());
  clear_stop_request();
}

// With several lines a pass passes over a node in a call on any line: a call this process placed,
// and a caller another line identified as the node (that line holds the node's byte of the lock
// file); a node whose call is over is called again.
TEST_F(CalloutTest, APassWithSeveralLinesPassesOverANodeInACall) {
  set_flags(1, kNodePoll);
  set_flags(2, kNodePoll);
  std::string lock = net_path(default_host(), "kvnlines.lck");
  default_host().files.lines_lock = open_with_retries(lock, OpenMode::create);
  int other_line = open_with_retries(lock, OpenMode::update);
  ASSERT_TRUE(lock_range(other_line, kLinesNodeByte + 2, 1));
  CallLines lines;
  lines.max = 4;
  lines.children.push_back({-1, 1, 0});  // node 1 called on line 0 (no process: never reaped here)
  struct Case { int node; bool busy; } cases[] = {{0, false}, {1, true}, {2, true}, {3, false}};
  for (const Case& c : cases) EXPECT_EQ(c.busy, lines_node_busy(lines, c.node)) << c.node;
  callout_pass(passes, 3, &lines);
  EXPECT_EQ(1u, lines.children.size()) << "a call was placed to a node in a call";
  unlock_range(other_line, kLinesNodeByte + 2, 1);
  EXPECT_FALSE(lines_node_busy(lines, 2));
  close_file(other_line);
  close_file(default_host().files.lines_lock);
  default_host().files.lines_lock = -1;
}

// A line's own bytes of the lock file (its slot, held for its life; the call words kvnhost status
// reads) are never a node's: a node far down a large table is not taken for one in a call.
TEST_F(CalloutTest, ANodeIsNotInACallBecauseALineHoldsItsSlot) {
  std::string lock = net_path(default_host(), "kvnlines.lck");
  default_host().files.lines_lock = open_with_retries(lock, OpenMode::create);
  int other_line = open_with_retries(lock, OpenMode::update);
  ASSERT_TRUE(lock_range(other_line, kLinesSlotByte, 64));
  ASSERT_TRUE(lock_range(other_line, kLinesCallWord, 128));
  CallLines lines;
  lines.max = 4;
  for (int node : {0, 4079, 4080, 4143, 8176, 8239, 65534}) EXPECT_FALSE(lines_node_busy(lines, node)) << node;
  close_file(other_line);
  close_file(default_host().files.lines_lock);
  default_host().files.lines_lock = -1;
}

// A line's process locks the host files through descriptions of its own: locks through the one it
// inherited from the networker (shared by every line) would not keep two lines apart.
TEST_F(CalloutTest, ALineLocksTheHostsFilesThroughItsOwnDescriptions) {
  Host& host = default_host();
  test::write_file(host_path(host, kCallLogFile), std::string(64, '\0'));
  host.files.calllog = open_host_file(host_path(host, kCallLogFile));
  if (host.msgs.fd < 0) host.msgs.fd = open_host_file(host_path(host, kMsgFile));
  if (host.mail.fd < 0) host.mail.fd = open_host_file(host_path(host, kMailFile));
  struct Inherited { const char* what; int* fd; int shared; } files[] = {
      {"call log", &host.files.calllog, -1}, {"messages", &host.msgs.fd, -1}, {"mail", &host.mail.fd, -1}};
  for (Inherited& f : files) {
    ASSERT_GE(*f.fd, 0) << f.what;
    f.shared = dup(*f.fd);  // the description the other lines keep
  }
  lines_reopen_locked_files(host);
  for (Inherited& f : files) {
    ASSERT_TRUE(lock_range(f.shared, 0, 4)) << f.what;
    EXPECT_FALSE(lock_range(*f.fd, 0, 4)) << f.what << ": the line's lock would not conflict";
    unlock_range(f.shared, 0, 4);
    ::close(f.shared);
  }
}

TEST(RunModes, Parsing) {
  struct Case { std::vector<const char*> args; RunMode::Kind kind; uint32_t tenths; int mode; } cases[] = {
      {{"KVNnetworker"}, RunMode::wait_for_calls, 18000, 0},
      {{"KVNnetworker", "30abc"}, RunMode::wait_for_calls, 18000, 0},
      {{"KVNnetworker", " +7"}, RunMode::wait_for_calls, 4200, 0},
      {{"KVNnetworker", "109"}, RunMode::wait_for_calls, 65400, 0},
      {{"KVNnetworker", "110"}, RunMode::wait_for_calls, 66000, 0},  // no 16-bit wrap
      {{"KVNnetworker", "-30"}, RunMode::wait_for_calls, 18000, 0},
      {{"KVNnetworker", "99999999999999999999"}, RunMode::wait_for_calls, 6553 * 600, 0},
      {{"KVNnetworker", "0"}, RunMode::bad_argument, 0, 0},
      {{"KVNnetworker", "-0"}, RunMode::bad_argument, 0, 0},
      {{"KVNnetworker", "callout_x"}, RunMode::bad_argument, 0, 0},
      {{"KVNnetworker", "callout_ld"}, RunMode::callout, 0, 1},
      {{"KVNnetworker", "Callout_Local"}, RunMode::callout, 0, 2},
      {{"KVNnetworker", "CALLOUT"}, RunMode::callout, 0, 3},
      {{"KVNnetworker", "callout_mail_ld"}, RunMode::callout, 0, 4},
      {{"KVNnetworker", "callout_mail_local"}, RunMode::callout, 0, 5},
      {{"KVNnetworker", "callout_mail", "ignored"}, RunMode::callout, 0, 6},
  };
  for (const auto& c : cases) {
    RunMode r = parse_run_mode(static_cast<int>(c.args.size()), c.args.data());
    std::string what = c.args.size() > 1 ? c.args[1] : "(none)";
    EXPECT_EQ(r.kind, c.kind) << what;
    EXPECT_EQ(r.wait_tenths, c.tenths) << what;
    EXPECT_EQ(r.mode, c.mode) << what;
  }
}

}  // namespace
}  // namespace kvn
