// Whole calls between two KVNnetworker processes on host directories made by kvnhost, joined by
// the virtual modem on 127.0.0.1: Alpha waits for calls, Bravo calls it in a callout pass.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/records.h"
#include "common/timekeeping.h"
#include "e2e/network.h"
#include "support/test_support.h"

namespace kvn {
namespace {

using e2e::Lines;
using e2e::netlog;
using e2e::start_networker;
using e2e::wait_exit;
using e2e::wait_for_event;
using test::bin;
using test::read_bytes;
using test::read_file;

// The lines of `all` whose type is one of `types`, in order.
Lines only(const Lines& all, std::initializer_list<int> types) {
  Lines out;
  for (const auto& l : all) {
    int t = std::stoi(l.substr(0, l.find(':')));
    if (std::find(types.begin(), types.end(), t) != types.end()) out.push_back(l);
  }
  return out;
}

bool has(const Lines& l, const std::string& line) {
  return std::find(l.begin(), l.end(), line) != l.end();
}

std::vector<std::pair<int, std::string>> calllog(const std::string& host) {
  std::vector<unsigned char> b = read_bytes(host + "/calllog.sys");
  std::vector<std::pair<int, std::string>> out;
  for (int i = 0; i < get16(b.data()); ++i) {
    CallLogEntry e;
    std::memcpy(e.data(), b.data() + 6 + 28 * i, 28);
    out.emplace_back(e.code(), e.text());
  }
  return out;
}

uint16_t last_call_day(const std::string& host, int node) {
  std::vector<unsigned char> b = read_bytes(host + "/krvnnet.sys");
  return get16(b.data() + node * NodeRecord::kSize + 80);
}

class WholeCall : public ::testing::Test {
 protected:
  void SetUp() override {
    alpha_ = scratch_.file("alpha");
    bravo_ = scratch_.file("bravo");
    port_a_ = test::free_tcp_port();
    port_b_ = test::free_tcp_port();
    kvnhost({"init", alpha_, "--id", "1-555-0100", "--name", "Alpha", "--calllog", "16"});
    kvnhost({"init", bravo_, "--id", "1-555-0200", "--name", "Bravo", "--calllog", "16"});
    for (const auto& h : {alpha_, bravo_}) {
      test::write_file(h + "/net/netconfg.inp",
                       read_file(h + "/net/netconfg.inp") + "#debug \"transmit_command\"\n");
    }
  }

  void kvnhost(const std::vector<std::string>& args) {
    std::vector<std::string> argv{bin("kvnhost")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    ASSERT_EQ(0, test::run_capture(argv, scratch_.path(), out)) << out;
  }

  // Alpha's entry for Bravo and Bravo's for Alpha, with the extra options given.
  void add_nodes(const std::vector<std::string>& alpha_extra, const std::vector<std::string>& bravo_extra) {
    std::vector<std::string> a{"-C", alpha_, "node", "add", "1-555-0200", "Bravo", "--expect-pw",
                               "bravo-secret", "--send-pw", "alpha-secret", "--no-callout"};
    a.insert(a.end(), alpha_extra.begin(), alpha_extra.end());
    kvnhost(a);
    std::vector<std::string> b{"-C", bravo_, "node", "add", "1-555-0100", "Alpha", "--dial",
                               "ATDT127.0.0.1:" + std::to_string(port_a_), "--send-pw",
                               "bravo-secret", "--expect-pw", "alpha-secret", "--poll"};
    b.insert(b.end(), bravo_extra.begin(), bravo_extra.end());
    kvnhost(b);
  }

  void start_alpha() {
    alpha_pid_ = start_networker(alpha_, port_a_, "2", scratch_.file("alpha.out"));
    ASSERT_TRUE(wait_for_event(alpha_, "1:", 20)) << "Alpha never started";
  }
  pid_t start_bravo() {
    return start_networker(bravo_, port_b_, "callout", scratch_.file("bravo.out"));
  }
  void stop_alpha() {
    if (alpha_pid_ <= 0) return;
    kill(alpha_pid_, SIGTERM);
    EXPECT_EQ(wait_exit(alpha_pid_, 30), 0);
    alpha_pid_ = -1;
  }
  // The whole call: Bravo's callout pass ends, Alpha has finished its side, Alpha is stopped.
  void run_call() {
    start_alpha();
    EXPECT_EQ(wait_exit(start_bravo(), 100), 0);
    EXPECT_TRUE(wait_for_event(alpha_, "17:", 30));
    stop_alpha();
  }
  void TearDown() override {
    if (alpha_pid_ > 0) {
      kill(alpha_pid_, SIGKILL);
      waitpid(alpha_pid_, nullptr, 0);
    }
  }

  void expect_no_password_shown() {
    for (const char* pw : {"bravo-secret", "alpha-secret"}) {
      for (const auto& f : {alpha_ + "/net/netlog.sys", bravo_ + "/net/netlog.sys", alpha_ + "/krvnmsg.sys",
                            scratch_.file("alpha.out"), scratch_.file("bravo.out")}) {
        EXPECT_EQ(read_file(f).find(pw), std::string::npos) << pw << " in " << f;
      }
    }
  }

  test::ScratchDir scratch_;
  std::string alpha_, bravo_;
  int port_a_ = 0, port_b_ = 0;
  pid_t alpha_pid_ = -1;
};

const std::initializer_list<int> kCallEvents = {3, 8, 16, 17, 21, 22, 29, 30, 31};

TEST_F(WholeCall, ReversalAcceptedWhenTheCalledNodeHasSomethingForTheCaller) {
  add_nodes({"--poll"}, {});
  run_call();
  Lines b = netlog(bravo_), a = netlog(alpha_);
  EXPECT_EQ(only(b, kCallEvents), (Lines{"3:Alpha", "8:", "22:", "16:", "17:"}));
  EXPECT_EQ(only(a, kCallEvents), (Lines{"29:Bravo (1-555-0200)", "22:", "16:", "17:"}));
  EXPECT_TRUE(has(b, "40:>send pw cmd"));
  EXPECT_TRUE(has(b, "40:>Y ok"));
  EXPECT_TRUE(has(a, "40:>send pw cmd"));
  EXPECT_FALSE(has(a, "40:>send Ymodem cmd"));  // Bravo already raised Alpha's block size
  EXPECT_FALSE(has(a, "40:>send reversal"));
  EXPECT_FALSE(has(a, "59:") || has(a, "60:") || has(a, "61:"));

  auto bc = calllog(bravo_), ac = calllog(alpha_);
  ASSERT_EQ(bc.size(), 2u);
  EXPECT_EQ(bc[0], std::make_pair(23, std::string("Alpha")));
  EXPECT_EQ(bc[1].first, 24);
  ASSERT_EQ(ac.size(), 2u);
  EXPECT_EQ(ac[0], std::make_pair(22, std::string("Bravo")));
  EXPECT_EQ(ac[1].first, 24);
  EXPECT_EQ(last_call_day(bravo_, 0), today());
  EXPECT_EQ(last_call_day(alpha_, 0), today());
  expect_no_password_shown();
}

TEST_F(WholeCall, ReversalRefusedWhenNothingWaits) {
  add_nodes({}, {});
  run_call();
  EXPECT_EQ(only(netlog(bravo_), kCallEvents),
            (Lines{"3:Alpha", "8:", "21:I have nothing for you", "17:"}));
  EXPECT_EQ(only(netlog(alpha_), kCallEvents),
            (Lines{"29:Bravo (1-555-0200)", "21:nothing for system", "17:"}));
  EXPECT_EQ(calllog(alpha_).size(), 2u);
}

TEST_F(WholeCall, NodeWithNoReversalIsNeverAsked) {
  add_nodes({"--poll"}, {"--no-reversal"});
  run_call();
  Lines b = netlog(bravo_);
  EXPECT_EQ(only(b, kCallEvents), (Lines{"3:Alpha", "8:", "17:"}));
  EXPECT_FALSE(has(b, "40:>send reversal"));
  EXPECT_EQ(only(netlog(alpha_), kCallEvents), (Lines{"29:Bravo (1-555-0200)", "17:"}));
  EXPECT_EQ(last_call_day(bravo_, 0), today());
}

TEST_F(WholeCall, NodeWithOptionsOneGetsNoBlockSizeOffer) {
  add_nodes({"--poll"}, {"--options", "1"});
  run_call();
  Lines b = netlog(bravo_), a = netlog(alpha_);
  EXPECT_FALSE(has(b, "40:>send Ymodem cmd"));
  EXPECT_TRUE(has(b, "40:>send reversal"));
  // Alpha still sends in 128-byte blocks, so its own reversed script offers the upgrade.
  EXPECT_TRUE(has(a, "40:>send Ymodem cmd"));
  EXPECT_TRUE(has(a, "40:>Y ok"));
  EXPECT_EQ(only(b, kCallEvents), (Lines{"3:Alpha", "8:", "22:", "16:", "17:"}));
}

TEST_F(WholeCall, CarrierLostWhileCallingEndsInOrderAndSavesTheNode) {
  add_nodes({"--poll"}, {});
  start_alpha();
  pid_t bravo = start_bravo();
  ASSERT_TRUE(wait_for_event(alpha_, "29:Bravo (1-555-0200)", 60));
  kill(alpha_pid_, SIGKILL);  // the line drops as if the other side had hung up
  waitpid(alpha_pid_, nullptr, 0);
  alpha_pid_ = -1;
  EXPECT_EQ(wait_exit(bravo, 120), 0);
  Lines b = only(netlog(bravo_), kCallEvents);
  EXPECT_EQ(b.front(), "3:Alpha");
  EXPECT_EQ(b.back(), "31:");
  EXPECT_FALSE(has(b, "17:"));
  EXPECT_EQ(last_call_day(bravo_, 0), today());
  auto bc = calllog(bravo_);
  ASSERT_EQ(bc.size(), 2u);
  EXPECT_EQ(bc[1].first, 24);
}

TEST_F(WholeCall, CarrierLostWhileAnsweringEndsInOrder) {
  add_nodes({"--poll"}, {});
  start_alpha();
  pid_t bravo = start_bravo();
  ASSERT_TRUE(wait_for_event(alpha_, "29:Bravo (1-555-0200)", 60));
  kill(bravo, SIGKILL);
  waitpid(bravo, nullptr, 0);
  EXPECT_TRUE(wait_for_event(alpha_, "17:", 60));
  stop_alpha();
  Lines a = only(netlog(alpha_), kCallEvents);
  EXPECT_EQ(a.front(), "29:Bravo (1-555-0200)");
  EXPECT_EQ(a.back(), "17:");
  auto ac = calllog(alpha_);
  ASSERT_EQ(ac.size(), 2u);
  EXPECT_EQ(ac[1].first, 24);
}

}  // namespace
}  // namespace kvn
