// The fault matrix: a whole call between two networkers through the fault relay
// (helper_fault_relay), cut after each of its block transfers, cut at byte offsets spread over
// the call, damaged and slowed; after each faulty call a clean call follows. Afterwards both
// hosts pass `kvnhost check`, both have their table file back, the caller's net log shows the cut
// and the clean call went through. A few faults run in make test; the whole matrix with
// KVN_SOAK=1 (make soak).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "common/timekeeping.h"
#include "e2e/caller.h"

namespace kvn::e2e {
namespace {

using test::read_file;

// The call: Bravo calls Alpha, password, block size, reversal (Alpha's script: password, end),
// end: 12 block transfers, about 1650 bytes in all.
constexpr int kCallTransfers = 12;

struct Fault {
  std::string name;
  std::vector<std::string> relay;  // the relay's fault options
  bool in_make_test = false;
  bool always_cuts = true;
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

std::vector<Fault> faults() {
  std::vector<Fault> f;
  for (int step = 1; step <= kCallTransfers; ++step) {
    // After the last transfer (the caller's NET_END) the call is over: the cut shows nowhere.
    f.push_back({"after_transfer_" + std::to_string(step), {"--cut-at-step", std::to_string(step)},
                 step == 3, step < kCallTransfers});
  }
  for (long bytes : {2L, 40L, 180L, 400L, 700L, 1000L, 1300L, 1600L}) {
    f.push_back({"after_byte_" + std::to_string(bytes), {"--cut-after", std::to_string(bytes)},
                 bytes == 700});
  }
  f.push_back({"answer_side_byte_300", {"--cut-after", "300", "--direction", "answer"}});
  f.push_back({"one_byte_in_fifty_damaged", {"--corrupt-rate", "0.02", "--seed", "7"}, true, false});
  f.push_back({"every_piece_delayed", {"--delay-ms", "150"}, false, false});
  return f;
}

// The relay in a child process; its port from its first line.
struct RelayProcess {
  pid_t pid = -1;
  int port = 0;
  void start(int to, const std::string& report, const std::vector<std::string>& options) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      std::vector<std::string> args{bin("helper_fault_relay"), "--to", std::to_string(to), "--report",
                                    report};
      args.insert(args.end(), options.begin(), options.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    ASSERT_EQ(std::fscanf(f, "listening %d", &port), 1);
    std::fclose(f);
  }
  ~RelayProcess() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// The records of `log` from the `run`-th "Net start" on, up to the next one.
Lines run_of(const Lines& log, int run) {
  Lines out;
  int seen = 0;
  for (const auto& l : log) {
    if (l == "1:") ++seen;
    if (seen == run) out.push_back(l);
  }
  return out;
}

class FaultMatrix : public ::testing::TestWithParam<Fault> {
 protected:
  void SetUp() override {
    if (!GetParam().in_make_test && !std::getenv("KVN_SOAK")) GTEST_SKIP() << "make soak runs it";
    alpha_ = scratch_.file("alpha");
    bravo_ = scratch_.file("bravo");
    port_a_ = test::free_tcp_port();
    kvnhost({"init", alpha_, "--id", "1-555-0100", "--name", "Alpha", "--calllog", "16"});
    kvnhost({"init", bravo_, "--id", "1-555-0200", "--name", "Bravo", "--calllog", "16"});
    relay_.start(port_a_, scratch_.file("relay.txt"), GetParam().relay);
    kvnhost({"-C", alpha_, "node", "add", "1-555-0200", "Bravo", "--expect-pw", "bravo-secret",
             "--send-pw", "alpha-secret", "--no-callout", "--poll"});
    kvnhost({"-C", bravo_, "node", "add", "1-555-0100", "Alpha", "--dial",
             "ATDT127.0.0.1:" + std::to_string(relay_.port), "--send-pw", "bravo-secret",
             "--expect-pw", "alpha-secret", "--poll"});
  }
  void TearDown() override {
    if (alpha_pid_ > 0) {
      kill(alpha_pid_, SIGKILL);
      waitpid(alpha_pid_, nullptr, 0);
    }
  }
  void kvnhost(const std::vector<std::string>& args) {
    std::vector<std::string> argv{bin("kvnhost")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    ASSERT_EQ(0, test::run_capture(argv, scratch_.path(), out)) << out;
  }
  int call(int n) {
    pid_t bravo = start_networker(bravo_, test::free_tcp_port(), "callout",
                                  scratch_.file("bravo" + std::to_string(n) + ".out"));
    return wait_exit(bravo, 200);
  }
  size_t done_count() {
    Lines a = netlog(alpha_);
    return static_cast<size_t>(std::count(a.begin(), a.end(), "17:"));
  }
  bool wait_done(size_t count, int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
      if (done_count() >= count) return true;
      usleep(100000);
    }
    return false;
  }

  test::ScratchDir scratch_;
  std::string alpha_, bravo_;
  int port_a_ = 0;
  RelayProcess relay_;
  pid_t alpha_pid_ = -1;
};

TEST_P(FaultMatrix, CutCallThenACleanOneLeavesBothHostsWhole) {
  const Fault& fault = GetParam();
  alpha_pid_ = start_networker(alpha_, port_a_, "5", scratch_.file("alpha.out"));
  ASSERT_TRUE(wait_for_event(alpha_, "1:", 20));
  ASSERT_EQ(call(1), 0);
  wait_done(1, 10);  // Alpha may not have got as far as the identification
  size_t before_clean = done_count();
  ASSERT_EQ(call(2), 0);
  EXPECT_TRUE(wait_done(before_clean + 1, 30));
  kill(alpha_pid_, SIGTERM);
  EXPECT_EQ(wait_exit(alpha_pid_, 30), 0);
  alpha_pid_ = -1;

  std::string report = read_file(scratch_.file("relay.txt"));
  EXPECT_NE(report.find("call 2 steps " + std::to_string(kCallTransfers) + " "), std::string::npos)
      << report;
  if (fault.always_cuts) {
    EXPECT_NE(report.find("call 1 steps"), std::string::npos) << report;
    EXPECT_EQ(report.find("call 1 steps " + std::to_string(kCallTransfers) + " "), std::string::npos)
        << report;
  }
  Lines faulty = run_of(netlog(bravo_), 1), clean = run_of(netlog(bravo_), 2);
  bool cut_shown = has(faulty, "31:") || has(faulty, "7:") || has(faulty, "15:") ||
                   has(faulty, "26:No carrier") || has(faulty, "27:");
  if (fault.always_cuts) {
    EXPECT_TRUE(cut_shown) << ::testing::PrintToString(faulty);
  } else {
    EXPECT_TRUE(cut_shown || has(faulty, "17:")) << ::testing::PrintToString(faulty);
  }
  // The outcome of the cut, for the record of the matrix.
  auto outcome = [](const Lines& l) {
    std::string o;
    for (const auto& e : only(l, {7, 8, 15, 16, 17, 22, 26, 27, 28, 29, 31})) o += " " + e;
    return o;
  };
  std::printf("outcome %s: caller%s | answering side, both calls%s\n", fault.name.c_str(),
              outcome(faulty).c_str(), outcome(netlog(alpha_)).c_str());
  EXPECT_TRUE(has(clean, "8:") && has(clean, "17:") && !has(clean, "31:"))
      << ::testing::PrintToString(clean);
  EXPECT_EQ(last_call_day(bravo_, 0), today());
  auto entries = calllog(bravo_);
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[entries.size() - 2], std::make_pair(23, std::string("Alpha")));
  EXPECT_EQ(entries.back().first, 24);
  for (const auto& host : {alpha_, bravo_}) {
    EXPECT_TRUE(file_exists(host + "/krvntabl.sys")) << host;
    std::string out;
    EXPECT_EQ(test::run_capture({bin("kvnhost"), "-C", host, "check"}, scratch_.path(), out), 0)
        << host << "\n" << out;
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, ::testing::ValuesIn(faults()),
                         [](const ::testing::TestParamInfo<Fault>& i) { return i.param.name; });

}  // namespace
}  // namespace kvn::e2e
