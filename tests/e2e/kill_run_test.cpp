// Kill runs: a process storing messages as the networker stores a call's mail, room messages and
// notices (helper_store_loop, the networker's own store code) is killed with SIGKILL at random
// moments. Each time the host is left without its table file, `kvnhost recover` brings it back,
// `kvnhost check` passes, and no message is lost or damaged but the one being stored: every room
// list, mailbox and the Aide room hold whole messages numbered without a gap, and the three end
// within one round of each other. 60 runs in make test, 500 with KVN_SOAK=1 (make soak).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_line.h"
#include "e2e/caller.h"
#include "e2e/mail_harness.h"
#include "exchange/command.h"
#include "tools/hostkit/hostkit.h"

namespace kvn::e2e {
namespace {

// The numbers N of the messages whose text is exactly "<word> N", in listing order; false when a
// listed message has any other text.
bool numbers_of(const std::string& listing, const std::string& word, std::vector<long>& out,
                std::string& bad) {
  std::istringstream in(listing);
  std::string line;
  bool next_is_text = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '#') {
      next_is_text = true;
      continue;
    }
    if (!next_is_text) continue;
    next_is_text = false;
    if (line.rfind(word + " ", 0) != 0 || line.size() == word.size() + 1 ||
        line.find_first_not_of("0123456789", word.size() + 1) != std::string::npos) {
      bad = line;
      return false;
    }
    out.push_back(std::atol(line.c_str() + word.size() + 1));
  }
  return true;
}

::testing::AssertionResult without_gaps(const std::vector<long>& v) {
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] != v[i - 1] + 1) {
      return ::testing::AssertionFailure() << v[i - 1] << " is followed by " << v[i];
    }
  }
  return ::testing::AssertionSuccess();
}

class KillRun : public ::testing::Test {
 protected:
  std::string kvnhost(const std::vector<std::string>& args, int& status) {
    std::vector<std::string> argv{bin("kvnhost"), "-C", host_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    status = test::run_capture(argv, scratch_.path(), out);
    return out;
  }
  std::vector<long> listed(const std::vector<std::string>& what, const std::string& word) {
    int status = 0;
    std::string out = kvnhost(what, status);
    EXPECT_EQ(status, 0) << out;
    std::vector<long> v;
    std::string bad;
    EXPECT_TRUE(numbers_of(out, word, v, bad)) << "damaged message: " << bad;
    EXPECT_TRUE(without_gaps(v)) << word;
    return v;
  }
  // Alpha answers on `port`, Bravo knows it there and calls it.
  void make_pair(const std::string& alpha, const std::string& bravo, int port) {
    NodeSettings to_bravo;
    to_bravo.flags = kNodeNoCallout;
    NodeSettings to_alpha;
    to_alpha.dial = "ATDT127.0.0.1:" + std::to_string(port);
    make_host_pair(alpha, bravo, to_bravo, to_alpha);
  }
  // Bravo calls Alpha; Alpha is killed at a random moment of the call, then recovered and checked.
  void kill_alpha_mid_call(const std::string& alpha, const std::string& bravo, int port, std::mt19937& rng) {
    pid_t networker = start_networker(alpha, port, "5", alpha + ".out");
    ASSERT_TRUE(wait_for_event(alpha, "1:", 20));
    pid_t caller = start_networker(bravo, test::free_tcp_port(), "callout", bravo + ".out");
    ASSERT_TRUE(wait_for_event(alpha, "29:Bravo (1-555-0200)", 60));
    usleep(std::uniform_int_distribution<useconds_t>(200000, 3000000)(rng));
    kill(networker, SIGKILL);
    waitpid(networker, nullptr, 0);
    EXPECT_EQ(wait_exit(caller, 120), 0);
    host_ = alpha;
    int status = 0;
    std::string out = kvnhost({"recover"}, status);
    ASSERT_EQ(status, 0) << out;
    out = kvnhost({"check"}, status);
    ASSERT_EQ(status, 0) << out;
  }
  // Alpha's next start (which takes up what the killed run left) and a clean call from Bravo that
  // brings what Alpha did not get; Alpha is stopped and checked.
  void start_again_and_call(const std::string& alpha, const std::string& bravo, int port) {
    pid_t networker = start_networker(alpha, port, "5", alpha + "-2.out");
    ASSERT_TRUE(wait_for_event(alpha, "1:", 20));
    int done = static_cast<int>(count(netlog(alpha), "17:"));
    EXPECT_EQ(wait_exit(start_networker(bravo, test::free_tcp_port(), "callout", bravo + "-2.out"), 120), 0);
    wait_for_event(alpha, "17:", 30, done + 1);
    kill(networker, SIGTERM);
    EXPECT_EQ(wait_exit(networker, 30), 0);
    host_ = alpha;
    int status = 0;
    std::string out = kvnhost({"check"}, status);
    EXPECT_EQ(status, 0) << out;
  }
  test::ScratchDir scratch_;
  std::string host_;
};

TEST_F(KillRun, StoresKilledAtRandomMomentsLoseOnlyTheMessageBeingStored) {
  const int runs = std::getenv("KVN_SOAK") ? 500 : 60;
  std::mt19937 rng(20261224);
  int cut_stores = 0;
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    host_ = scratch_.file("host" + std::to_string(run));
    HostOptions o;
    o.id = "1-555-0100";
    o.name = "Alpha";
    o.msg_sectors = 32;  // small bases, so the runs wrap them and overwrite as a full base does
    o.mail_sectors = 16;
    hostkit_init(host_, o);
    hostkit_add_room(host_, "Chat");
    hostkit_add_user(host_, "Bob");
    int started[2];
    ASSERT_EQ(pipe(started), 0);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(started[1], STDOUT_FILENO);
      close(started[0]);
      close(started[1]);
      execl(bin("helper_store_loop").c_str(), "helper_store_loop", host_.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(started[1]);
    // Timed from the moment the loop holds the host: on a loaded machine its start alone can
    // outlast the whole window, and a kill before it leaves nothing to recover.
    char ready = 0;
    ASSERT_EQ(read(started[0], &ready, 1), 1) << "the store loop did not start";
    close(started[0]);
    usleep(std::uniform_int_distribution<useconds_t>(0, 230000)(rng));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);

    int status = 0;
    std::string out = kvnhost({"check"}, status);
    EXPECT_NE(status, 0);
    EXPECT_NE(out.find("kvnhost recover"), std::string::npos) << out;
    out = kvnhost({"recover"}, status);
    ASSERT_EQ(status, 0) << out;
    if (out.find("dropped") != std::string::npos || out.find("now counted") != std::string::npos) {
      ++cut_stores;
    }
    out = kvnhost({"check"}, status);
    ASSERT_EQ(status, 0) << out;
    std::vector<long> rooms = listed({"list", "Chat"}, "room");
    std::vector<long> mail = listed({"mailbox", "Bob"}, "mail");
    std::vector<long> notices = listed({"list", "Aide"}, "notice");
    // A round stores the room message, the letter, the notice: each list ends within one round of
    // the one before it. A kill within the first round leaves the later lists empty (round 0).
    auto last = [](const std::vector<long>& v) { return v.empty() ? 0L : v.back(); };
    EXPECT_TRUE(last(mail) == last(rooms) || last(mail) == last(rooms) - 1) << out;
    EXPECT_TRUE(last(notices) == last(mail) || last(notices) == last(mail) - 1) << out;
    EXPECT_TRUE(last(notices) == last(rooms) || last(notices) == last(rooms) - 1) << out;
  }
  std::printf("%d kill runs, %d of them cut a store (recover dropped or counted it)\n", runs,
              cut_stores);
}

// The networker itself killed in the middle of a call that makes it store: a known node that has
// not given its password asks again and again to send mail, and each refusal is a notice stored
// in the Aide room. 2 runs in make test, 40 with KVN_SOAK=1.
TEST_F(KillRun, NetworkerKilledWhileStoringNoticesLeavesARecoverableHost) {
  const int runs = std::getenv("KVN_SOAK") ? 40 : 2;
  std::mt19937 rng(1224);
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    host_ = scratch_.file("node" + std::to_string(run));
    HostOptions o;
    o.id = "1-555-0100";
    o.name = "Alpha";
    o.msg_sectors = 16;
    hostkit_init(host_, o);
    NodeSettings bravo;
    bravo.expect_pw = "secret";
    hostkit_add_node(host_, "1-555-0200", "Bravo", bravo);
    int port = test::free_tcp_port();
    pid_t networker = start_networker(host_, port, "10", scratch_.file("alpha.out"));
    ASSERT_TRUE(wait_for_event(host_, "1:", 20));
    pid_t caller = fork();
    if (caller == 0) {
      if (!dial_and_handshake(port)) _exit(1);
      send_transfer(std::string("1-555-0200") + '\0' + "Bravo" + '\0');
      // Paced, so that the call outlasts the kill's moment however fast commands go.
      for (int i = 0; i < 200 && com_carrier(test::test_line()); ++i) {
        command(std::string(1, NET_MAIL));
        usleep(50000);
      }
      _exit(0);
    }
    ASSERT_TRUE(wait_for_event(host_, "29:Bravo (1-555-0200)", 30));
    usleep(std::uniform_int_distribution<useconds_t>(3000000, 8000000)(rng));
    kill(networker, SIGKILL);
    waitpid(networker, nullptr, 0);
    wait_exit(caller, 30);

    int status = 0;
    std::string out = kvnhost({"recover"}, status);
    ASSERT_EQ(status, 0) << out;
    out = kvnhost({"check"}, status);
    ASSERT_EQ(status, 0) << out;
    out = kvnhost({"list", "Aide"}, status);
    ASSERT_EQ(status, 0) << out;
    std::istringstream in(out);
    std::string line;
    int notices = 0;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      EXPECT_EQ(line, "Mail refused: bad pw - Bravo");
      ++notices;
    }
    EXPECT_GT(notices, 0);
  }
}

// The answering networker killed at a random moment of a call that brings it 160 letters for four
// users: while it receives the batch, or while it delivers it. After `kvnhost recover` and the
// next start and call, every letter is in its mailbox at least once. 1 run in make test, 20 with
// KVN_SOAK=1.
TEST_F(KillRun, NetworkerKilledWhileReceivingOrDeliveringMailLosesNoLetter) {
  const int runs = std::getenv("KVN_SOAK") ? 20 : 1;
  const char* const users[] = {"Ann", "Carol", "Dave", "Eve"};
  constexpr int kPerUser = 40;
  auto letter = [](const std::string& user, int i) { return "For " + user + " #" + std::to_string(i); };
  std::mt19937 rng(4711);
  int twice = 0;
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    std::string alpha = scratch_.file("alpha" + std::to_string(run));
    std::string bravo = scratch_.file("bravo" + std::to_string(run));
    int port = test::free_tcp_port();
    make_pair(alpha, bravo, port);
    for (const char* u : users) hostkit_add_user(alpha, u);
    hostkit_add_user(bravo, "Bob");
    for (int i = 0; i < kPerUser; ++i) {
      for (const char* u : users) {
        std::string out;
        ASSERT_EQ(0, run_kvnhost({"-C", bravo, "mail", "--from", "Bob", "--to",
                                  std::string(u) + "@1-555-0100", letter(u, i)},
                                 scratch_.path(), out))
            << out;
      }
    }
    kill_alpha_mid_call(alpha, bravo, port, rng);
    if (HasFatalFailure()) return;
    start_again_and_call(alpha, bravo, port);
    for (const char* u : users) {
      std::vector<int> n(kPerUser, 0);
      for (const auto& l : mailbox_of(alpha, u)) {
        for (int i = 0; i < kPerUser; ++i) n[i] += l.text == letter(u, i);
      }
      for (int i = 0; i < kPerUser; ++i) {
        EXPECT_GE(n[i], 1) << letter(u, i);
        twice += n[i] > 1;
      }
    }
  }
  std::printf("%d runs: letters stored twice %d\n", runs, twice);
}

// The answering networker killed at a random moment of a call that brings it 150 messages of a
// shared room: while it receives them, or while it merges them into the room after the call. After
// `kvnhost recover` and the next start, every message is in the room; the duplicate table keeps
// what the killed run had merged from coming twice, all but the one it was noting at the kill.
// 1 run in make test, 20 with KVN_SOAK=1.
TEST_F(KillRun, NetworkerKilledWhileMergingARoomLosesNoMessage) {
  const int runs = std::getenv("KVN_SOAK") ? 20 : 1;
  constexpr int kMessages = 150;
  auto text = [](int i) { return "Room message " + std::to_string(i); };
  std::mt19937 rng(1225);
  int twice = 0;
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    std::string alpha = scratch_.file("ralpha" + std::to_string(run));
    std::string bravo = scratch_.file("rbravo" + std::to_string(run));
    int port = test::free_tcp_port();
    make_pair(alpha, bravo, port);
    hostkit_add_room(alpha, "Chat");
    hostkit_add_room(bravo, "Chat");
    hostkit_share(alpha, "Chat", "1-555-0200");
    hostkit_share(bravo, "Chat", "1-555-0100");
    for (int i = 0; i < kMessages; ++i) {
      std::string out;
      ASSERT_EQ(0, run_kvnhost({"-C", bravo, "post", "Chat", "--from", "Bob", text(i)},
                               scratch_.path(), out))
          << out;
    }
    kill_alpha_mid_call(alpha, bravo, port, rng);
    if (HasFatalFailure()) return;
    // The next run merges what the killed one left; a call from Bravo brings what it did not get.
    start_again_and_call(alpha, bravo, port);
    int status = 0;
    std::string listing = kvnhost({"list", "Chat"}, status);
    for (int i = 0; i < kMessages; ++i) {
      int n = 0;
      for (size_t at = listing.find("\n" + text(i) + "\n"); at != std::string::npos;
           at = listing.find("\n" + text(i) + "\n", at + 1)) {
        ++n;
      }
      EXPECT_GE(n, 1) << text(i);
      twice += n > 1;
    }
  }
  std::printf("%d runs: room messages stored twice %d\n", runs, twice);
}

}  // namespace
}  // namespace kvn::e2e
