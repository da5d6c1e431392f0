// A hub: one networker with several lines on its virtual modem (lines=N) and leaves of one line
// each. Leaves call it at once, beyond its lines too; it calls them in one pass. Every letter and
// room message arrives exactly once, the hosts pass kvnhost check, and a caller beyond the lines
// is told BUSY, never CONNECT and a hang-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "e2e/caller.h"
#include "e2e/fault_relay.h"
#include "e2e/mail_harness.h"
#include "e2e/network.h"

namespace kvn::e2e {
namespace {

class Hub : public ::testing::Test {
 protected:
  // Hub 0 and `leaves` leaves, each sharing the room with the hub; Ann lives on the hub and each
  // leaf has a user of its own, each leaf writes Ann a letter, the hub one to every leaf's user,
  // and every node posts a room message.
  void make(int leaves) {
    net_ = std::make_unique<Network>(scratch_.path(), leaves + 1);
    kvnhost({"-C", hub().dir, "user", "add", "Ann"});
    for (int i = 1; i <= leaves; ++i) {
      net_->link(0, i);
      std::string user = "User" + std::to_string(i);
      kvnhost({"-C", leaf(i).dir, "user", "add", user});
      kvnhost({"-C", leaf(i).dir, "mail", "--from", user, "--to", "Ann@" + hub().id, letter(i)});
      kvnhost({"-C", hub().dir, "mail", "--from", "Ann", "--to", user + "@" + leaf(i).id, reply(i)});
      net_->post(i, user, "news of " + leaf(i).name);
    }
    net_->post(0, "Ann", "news of the hub");
  }
  const NetNodeInfo& hub() const { return net_->node(0); }
  const NetNodeInfo& leaf(int i) const { return net_->node(i); }
  static std::string letter(int i) { return "letter from leaf " + std::to_string(i); }
  static std::string reply(int i) { return "letter for leaf " + std::to_string(i); }
  std::string out(const std::string& what) { return scratch_.file(what + ".out"); }

  void callable(int a, int b) {
    kvnhost({"-C", net_->node(a).dir, "node", "set", net_->node(b).id, "--poll", "--clear-no-callout"});
  }

  // Every letter once in its mailbox, the hub's room holding every message once, every host whole.
  void expect_all_delivered(int leaves, bool leaves_have_hub_news) {
    std::vector<Letter> box = mailbox_of(hub().dir, "Ann");
    for (int i = 1; i <= leaves; ++i) {
      EXPECT_EQ(1, std::count_if(box.begin(), box.end(), [&](const Letter& l) { return l.text == letter(i); }))
          << letter(i);
      std::vector<Letter> theirs = mailbox_of(leaf(i).dir, "User" + std::to_string(i));
      EXPECT_EQ(1, std::count_if(theirs.begin(), theirs.end(), [&](const Letter& l) { return l.text == reply(i); }))
          << reply(i);
      if (leaves_have_hub_news) {
        int seen = 0;
        for (const RoomMessage& m : list_room(leaf(i).dir, net_->room())) seen += m.text == "news of the hub";
        EXPECT_EQ(1, seen) << leaf(i).name;
      }
    }
    for (const std::string& p : net_->room_problems(0)) ADD_FAILURE() << p;
    for (int i = 0; i <= leaves; ++i) {
      std::string check;
      std::vector<std::string> argv{test::bin("kvnhost"), "-C", net_->node(i).dir, "check"};
      EXPECT_EQ(0, test::run_capture(argv, ".", check)) << net_->node(i).name << ": " << check;
    }
  }

  void leaves_call_at_once(int leaves, int lines);
  void leaves_call_through_cuts(int leaves, int lines);

  test::ScratchDir scratch_;
  std::unique_ptr<Network> net_;
  std::map<int, int> busy_seen_;  // BUSY and failed-handshake events in each leaf's net log so far
};

// `leaves` leaves call a hub of `lines` lines at the same moment: that many are served at once,
// the others hear BUSY and are served when they call again.
void Hub::leaves_call_at_once(int leaves, int lines) {
  make(leaves);
  for (int i = 1; i <= leaves; ++i) callable(i, 0);
  pid_t h = start_networker(hub().dir, hub().port, "10", out("hub"), ",lines=" + std::to_string(lines));
  ASSERT_TRUE(wait_for_text(out("hub"), "Net start", 30)) << test::read_file(out("hub"));
  int busy = 0;
  std::vector<int> pending;
  for (int i = 1; i <= leaves; ++i) pending.push_back(i);
  for (int round = 0; round < 4 + leaves / lines && !pending.empty(); ++round) {
    std::vector<pid_t> callers;
    for (int i : pending) {
      callers.push_back(start_networker(leaf(i).dir, 0, "callout",
                                        out(leaf(i).name + "-" + std::to_string(round))));
    }
    for (pid_t c : callers) EXPECT_EQ(0, wait_exit(c, 200));
    std::vector<int> again;
    for (int i : pending) {
      Lines log = netlog(leaf(i).dir);
      // A failed handshake is called again like a busy line (see the unit test of the modem for
      // BUSY never being CONNECT and a hang-up).
      int failed = count_of(log, "6:") + count_of(log, "7:");
      if (failed > busy_seen_[i]) {
        busy_seen_[i] = failed;
        again.push_back(i);
      } else {
        EXPECT_TRUE(has(log, "8:")) << leaf(i).name << test::read_file(out(leaf(i).name + "-0"));
      }
    }
    pending = again;
  }
  EXPECT_TRUE(pending.empty());
  for (int i = 1; i <= leaves; ++i) busy += count_of(netlog(leaf(i).dir), "6:");
  EXPECT_GT(busy, 0) << leaves << " callers at once on " << lines << " lines";
  kill(h, SIGTERM);
  EXPECT_EQ(0, wait_exit(h, 60)) << test::read_file(out("hub"));
  expect_all_delivered(leaves, true);
}

TEST_F(Hub, LeavesCallingAtOnceAreServedSideBySideAndTheRestHearBusy) { leaves_call_at_once(6, 3); }

// A node is in one call at a time: while a call from it holds one line, a second call from it on
// another line is refused once it has identified (logged once), and the first goes on. Called
// again afterwards, it goes through; everything arrives once.
TEST_F(Hub, ASecondCallFromANodeInACallIsRefused) {
  make(1);
  callable(1, 0);
  kvnhost({"-C", hub().dir, "node", "set", leaf(1).id, "--no-callout"});  // no pass of its own meets it
  pid_t h = start_networker(hub().dir, hub().port, "10", out("hub"), ",lines=2");
  ASSERT_TRUE(wait_for_text(out("hub"), "Net start", 30)) << test::read_file(out("hub"));
  const std::string refused = "40:" + leaf(1).name + " is in a call on another line: call ended";
  pid_t first = fork();
  if (first == 0) {
    // Identifies as the leaf, then keeps its line until the second call was refused.
    if (!dial_and_handshake(hub().port)) _exit(1);
    send_transfer(leaf(1).id + '\0' + leaf(1).name + '\0');
    bool seen = wait_for_event(hub().dir, refused, 60);
    if (com_carrier(test::the_call().line())) send_net_cmd(test::the_call(), false, compose_cmd(test::the_call(), NET_END));
    serial_reset();
    _exit(seen ? 0 : 2);
  }
  ASSERT_TRUE(wait_for_event(hub().dir, "29:" + leaf(1).name + " (" + leaf(1).id + ")", 30));
  // kvnhost status names the line and the node of the call in progress.
  const std::string line = "Line 1: in a call with " + leaf(1).name + " (" + leaf(1).id + ")";
  std::string status;
  for (int i = 0; i < 50 && status.find(line) == std::string::npos; ++i) {
    if (i > 0) usleep(100000);
    test::run_capture({test::bin("kvnhost"), "-C", hub().dir, "status"}, ".", status);
  }
  EXPECT_NE(std::string::npos, status.find(line)) << status;
  pid_t second = start_networker(leaf(1).dir, 0, "callout", out("leaf-0"));
  EXPECT_EQ(0, wait_exit(second, 60));
  EXPECT_EQ(0, wait_exit(first, 60));
  EXPECT_FALSE(has(netlog(leaf(1).dir), "17:")) << test::read_file(out("leaf-0"));
  pid_t again = start_networker(leaf(1).dir, 0, "callout", out("leaf-1"));
  EXPECT_EQ(0, wait_exit(again, 60));
  EXPECT_TRUE(has(netlog(leaf(1).dir), "17:")) << test::read_file(out("leaf-1"));
  kill(h, SIGTERM);
  EXPECT_EQ(0, wait_exit(h, 60)) << test::read_file(out("hub"));
  EXPECT_EQ(1, count_of(netlog(hub().dir), refused)) << test::read_file(out("hub"));
  expect_all_delivered(1, true);
}

// Each leaf calls through a fault relay of its own that cuts its first call at another point, every
// other one on the byte that ends a transfer the receiver acknowledged and the sender never saw;
// all call at once and call again until their call went through. The hub's lines are cut in the
// middle of transfers and turns alike: every letter and room message still arrives once, and
// every host passes check.
void Hub::leaves_call_through_cuts(int leaves, int lines) {
  make(leaves);
  std::vector<std::unique_ptr<RelayProcess>> relays;
  for (int i = 1; i <= leaves; ++i) {
    callable(i, 0);
    std::vector<std::string> cut{"--cut-at-step", std::to_string(2 + 3 * i % 22)};
    if (i % 2 == 0) cut.insert(cut.end(), {"--hold-cut-byte", "1"});
    relays.push_back(std::make_unique<RelayProcess>());
    relays.back()->start(hub().port, scratch_.file("relay" + std::to_string(i) + ".txt"), cut);
    kvnhost({"-C", leaf(i).dir, "node", "set", hub().id, "--dial", "ATDT127.0.0.1:" + std::to_string(relays.back()->port)});
  }
  pid_t h = start_networker(hub().dir, hub().port, "10", out("hub"), ",lines=" + std::to_string(lines));
  ASSERT_TRUE(wait_for_text(out("hub"), "Net start", 30)) << test::read_file(out("hub"));
  // A leaf has got through once its letter and its message are on the hub and the hub's are on
  // the leaf ("Done" alone does not tell: a call cut in its reversed half ends with it too).
  auto through = [&](int i) {
    auto has_text = [](const std::vector<Letter>& box, const std::string& text) {
      return std::any_of(box.begin(), box.end(), [&](const Letter& l) { return l.text == text; });
    };
    auto has_news = [&](const std::string& dir, const std::string& text) {
      std::vector<RoomMessage> room = list_room(dir, net_->room());
      return std::any_of(room.begin(), room.end(), [&](const RoomMessage& m) { return m.text == text; });
    };
    return has_text(mailbox_of(hub().dir, "Ann"), letter(i)) &&
           has_text(mailbox_of(leaf(i).dir, "User" + std::to_string(i)), reply(i)) &&
           has_news(hub().dir, "news of " + leaf(i).name) && has_news(leaf(i).dir, "news of the hub");
  };
  std::vector<int> pending;
  for (int i = 1; i <= leaves; ++i) pending.push_back(i);
  for (int round = 0; round < 8 && !pending.empty(); ++round) {
    std::vector<pid_t> callers;
    for (int i : pending) {
      callers.push_back(start_networker(leaf(i).dir, 0, "callout", out(leaf(i).name + "-" + std::to_string(round))));
    }
    for (pid_t c : callers) EXPECT_EQ(0, wait_exit(c, 200));
    std::vector<int> again;
    for (int i : pending) {
      if (!through(i)) again.push_back(i);
    }
    pending = again;
  }
  EXPECT_TRUE(pending.empty()) << pending.size() << " leaves never got through";
  kill(h, SIGTERM);
  EXPECT_EQ(0, wait_exit(h, 60)) << test::read_file(out("hub"));
  // A leaf's first call may meet every line in use (BUSY): its relay's fault is spent on it.
  int cut = 0;
  for (int i = 1; i <= leaves; ++i) {
    cut += test::read_file(scratch_.file("relay" + std::to_string(i) + ".txt")).find("cut yes") != std::string::npos;
  }
  EXPECT_GE(cut, std::min(leaves, lines)) << "too few calls were cut";
  expect_all_delivered(leaves, true);
}

TEST_F(Hub, CutCallsOnSeveralLinesLoseNothingAndStoreNothingTwice) { leaves_call_through_cuts(4, 4); }

// The long forms (make soak).
TEST_F(Hub, SoakTwelveLeavesCutOnFourLines) {
  if (!std::getenv("KVN_SOAK")) GTEST_SKIP() << "make soak runs it";
  leaves_call_through_cuts(12, 4);
}

// The long form (make soak): twenty leaves on four lines.
TEST_F(Hub, SoakTwentyLeavesCallingFourLines) {
  if (!std::getenv("KVN_SOAK")) GTEST_SKIP() << "make soak runs it";
  leaves_call_at_once(20, 4);
}

// The hub's own pass calls its six leaves on four lines at once, in the order of its node table,
// each once.
TEST_F(Hub, ACalloutPassCallsSeveralLeavesAtOnce) {
  const int leaves = 6;
  make(leaves);
  std::vector<pid_t> waiting;
  for (int i = 1; i <= leaves; ++i) {
    callable(0, i);
    waiting.push_back(start_networker(leaf(i).dir, leaf(i).port, "5", out(leaf(i).name)));
  }
  for (int i = 1; i <= leaves; ++i) ASSERT_TRUE(wait_for_text(out(leaf(i).name), "Net start", 30));
  pid_t h = start_networker(hub().dir, hub().port, "callout", out("hub"), ",lines=4");
  EXPECT_EQ(0, wait_exit(h, 200)) << test::read_file(out("hub"));
  for (pid_t w : waiting) {
    kill(w, SIGTERM);
    EXPECT_EQ(0, wait_exit(w, 60));
  }
  Lines log = netlog(hub().dir);
  // Four calls were placed before the first was through.
  int placed = 0;
  for (const std::string& l : log) {
    if (l.compare(0, 3, "17:") == 0) break;
    if (l.compare(0, 2, "3:") == 0) ++placed;
  }
  EXPECT_GE(placed, 4) << "the calls of the pass did not overlap";
  std::vector<std::string> called;
  for (const std::string& l : log) {
    if (l.compare(0, 2, "3:") == 0) called.push_back(l.substr(2));
  }
  std::sort(called.begin(), called.end());
  std::vector<std::string> want;
  for (int i = 1; i <= leaves; ++i) want.push_back(leaf(i).name);
  EXPECT_EQ(want, called);
  expect_all_delivered(leaves, true);
}

}  // namespace
}  // namespace kvn::e2e
