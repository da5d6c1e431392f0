// The fault matrix: a whole call between two networkers through the fault relay
// (helper_fault_relay), cut after each of its block transfers, cut at byte offsets spread over
// the call, damaged and slowed; after each faulty call a clean call follows. Afterwards both
// hosts pass `kvnhost check`, both have their table file back, the caller's net log shows the cut
// and the clean call went through. A few faults run in make test; the whole matrix with
// KVN_SOAK=1 (make soak).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/timekeeping.h"
#include "e2e/caller.h"
#include "e2e/mail_harness.h"

namespace kvn::e2e {
namespace {

using test::read_file;

// The call: Bravo calls Alpha, password, block size, reversal (Alpha's script: password, end),
// end: 12 block transfers, about 1650 bytes in all. With a file request and a file send, 15.
constexpr int kCallTransfers = 12;
constexpr int kFileCallTransfers = 15;
constexpr int kMailCallTransfers = 24;
constexpr int kLetters = 3;  // from Bob on Bravo to Ann on Alpha, and as many back
constexpr int kRoomCallTransfers = 20;
const char* const kSharedRooms[] = {"Chat", "Tech"};  // three new messages each, on each side

// Bytes that differ from file to file.
std::string content(size_t size, unsigned seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (auto& c : s) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
  return s;
}

// A received file is the one sent, whole: byte for byte, or padded to its last block.
::testing::AssertionResult whole(const std::string& got, const std::string& sent) {
  if (got.size() < sent.size() || got.compare(0, sent.size(), sent) != 0) {
    return ::testing::AssertionFailure() << "a file of " << got.size() << " bytes for " << sent.size();
  }
  if (got.find_first_not_of('\x1a', sent.size()) != std::string::npos || got.size() - sent.size() >= 1024) {
    return ::testing::AssertionFailure() << "more than padding after the file";
  }
  return ::testing::AssertionSuccess();
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  list_directory(dir, names);
  std::sort(names.begin(), names.end());
  return names;
}

struct Fault {
  std::string name;
  std::vector<std::string> relay;  // the relay's fault options
  bool in_make_test = false;
  bool always_cuts = true;
  bool files = false;  // the faulty call also carries a file request and a file send
  bool mail = false;   // the faulty call also carries mail both ways
  bool rooms = false;  // the faulty call also carries two shared rooms both ways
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
  // With a file requested from Alpha's download room and one sent to Alpha (by ZMODEM, whose
  // bytes the relay may take for steps of its own): 15 steps, about 15 KB. A cut after the last
  // two is not seen by the caller, which has its answers by then.
  for (int step = 1; step <= kFileCallTransfers; ++step) {
    f.push_back({"files_after_transfer_" + std::to_string(step), {"--cut-at-step", std::to_string(step)},
                 false, step < kFileCallTransfers - 1, true});
  }
  for (long bytes : {300L, 2000L, 4000L, 6000L, 9000L, 12000L, 14500L}) {
    f.push_back({"files_after_byte_" + std::to_string(bytes), {"--cut-after", std::to_string(bytes)},
                 bytes == 6000, true, true});
  }
  // With three letters each way (Alpha's through the reversal): 24 transfers, about 5 KB.
  for (int step = 1; step <= kMailCallTransfers; ++step) {
    Fault m{"mail_after_transfer_" + std::to_string(step), {"--cut-at-step", std::to_string(step)},
            false, step < kMailCallTransfers};
    m.mail = true;
    f.push_back(m);
  }
  for (long bytes : {300L, 1000L, 1800L, 2500L, 3200L, 4000L, 4700L}) {
    Fault m{"mail_after_byte_" + std::to_string(bytes), {"--cut-after", std::to_string(bytes)},
            bytes == 2500};
    m.mail = true;
    f.push_back(m);
  }
  // With two rooms shared both ways: 20 transfers, about 6 KB.
  for (int step = 1; step <= kRoomCallTransfers; ++step) {
    Fault r{"rooms_after_transfer_" + std::to_string(step), {"--cut-at-step", std::to_string(step)},
            false, step < kRoomCallTransfers};
    r.rooms = true;
    f.push_back(r);
  }
  for (long bytes : {300L, 1200L, 2400L, 3600L, 4800L, 6000L}) {
    Fault r{"rooms_after_byte_" + std::to_string(bytes), {"--cut-after", std::to_string(bytes)},
            bytes == 3600};
    r.rooms = true;
    f.push_back(r);
  }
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
    if (GetParam().files) {
      ASSERT_EQ(0, mkdir((alpha_ + "/files").c_str(), 0755));
      ASSERT_EQ(0, mkdir((bravo_ + "/downloads").c_str(), 0755));
      test::write_file(alpha_ + "/files/wanted.dat", wanted_);
      test::write_file(scratch_.file("gift.dat"), gift_);
      kvnhost({"-C", alpha_, "room", "add", "Files", "--dir", "files", "--download"});
    }
    kvnhost({"-C", alpha_, "node", "add", "1-555-0200", "Bravo", "--expect-pw", "bravo-secret",
             "--send-pw", "alpha-secret", "--no-callout", "--poll"});
    kvnhost({"-C", bravo_, "node", "add", "1-555-0100", "Alpha", "--dial",
             "ATDT127.0.0.1:" + std::to_string(relay_.port), "--send-pw", "bravo-secret",
             "--expect-pw", "alpha-secret", "--poll"});
    if (GetParam().mail) {
      kvnhost({"-C", alpha_, "user", "add", "Ann"});
      kvnhost({"-C", bravo_, "user", "add", "Bob"});
      for (int i = 1; i <= kLetters; ++i) {
        kvnhost({"-C", bravo_, "mail", "--from", "Bob", "--to", "Ann@1-555-0100", letter("Bob", i)});
        kvnhost({"-C", alpha_, "mail", "--from", "Ann", "--to", "Bob@1-555-0200", letter("Ann", i)});
      }
    }
    if (GetParam().rooms) {
      for (const char* room : kSharedRooms) {
        for (const auto& [host, peer] : {std::pair(alpha_, "1-555-0200"), std::pair(bravo_, "1-555-0100")}) {
          kvnhost({"-C", host, "room", "add", room});
          kvnhost({"-C", host, "share", room, peer});
        }
        for (int i = 1; i <= kLetters; ++i) {
          kvnhost({"-C", alpha_, "post", room, "--from", "Ann", posting("Alpha", room, i)});
          kvnhost({"-C", bravo_, "post", room, "--from", "Bob", posting("Bravo", room, i)});
        }
      }
    }
    if (GetParam().files) {
      kvnhost({"-C", bravo_, "request", "1-555-0100", "Files", "wanted.dat", "--into", "downloads"});
      kvnhost({"-C", bravo_, "sendfile", "1-555-0100", scratch_.file("gift.dat")});
    }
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
  static std::string posting(const std::string& node, const std::string& room, int i) {
    return node + " " + room + " " + std::to_string(i);
  }
  // How often each text of `texts` stands as a message text in `room` on `host`.
  std::vector<int> in_room(const std::string& host, const std::string& room,
                           const std::vector<std::string>& texts) {
    std::string out;
    EXPECT_EQ(0, test::run_capture({bin("kvnhost"), "-C", host, "list", room}, scratch_.path(), out));
    std::vector<int> n;
    for (const auto& t : texts) {
      int k = 0;
      for (size_t at = out.find("\n" + t + "\n"); at != std::string::npos;
           at = out.find("\n" + t + "\n", at + 1)) {
        ++k;
      }
      n.push_back(k);
    }
    return n;
  }
  static std::string letter(const std::string& from, int i) {
    return "Letter " + std::to_string(i) + " from " + from;
  }
  // How often each letter from `from` is in `user`'s mailbox on `host`.
  std::vector<int> copies(const std::string& host, const std::string& user, const std::string& from) {
    std::vector<int> n(kLetters, 0);
    for (const auto& l : mailbox_of(host, user)) {
      for (int i = 1; i <= kLetters; ++i) n[i - 1] += l.text == letter(from, i);
    }
    return n;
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
  const std::string wanted_ = content(5000, 1), gift_ = content(7000, 2);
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
  int transfers = fault.rooms  ? kRoomCallTransfers
                  : fault.mail ? kMailCallTransfers
                  : fault.files ? kFileCallTransfers
                               : kCallTransfers;
  if (fault.always_cuts) {
    EXPECT_NE(report.find("call 1 steps"), std::string::npos) << report;
    EXPECT_EQ(report.find("call 1 steps " + std::to_string(transfers) + " "), std::string::npos)
        << report;
    EXPECT_NE(report.find("call 1 steps"), std::string::npos) << report;
  }
  if (fault.files) {
    // Each list is tried once in a call and then deleted whatever became of its entries (so a cut
    // call drops what it had not done yet): each file is there whole, or not at all, and nothing
    // half-received lies about under a final name.
    std::vector<std::string> got = entries(bravo_ + "/downloads"), net = entries(alpha_ + "/net");
    EXPECT_TRUE(got.empty() || got == std::vector<std::string>{"wanted.dat"});
    if (!got.empty()) {
      EXPECT_TRUE(whole(read_file(bravo_ + "/downloads/wanted.dat"), wanted_));
    }
    bool gift = std::count(net.begin(), net.end(), "gift.dat") == 1;
    if (gift) {
      EXPECT_TRUE(whole(read_file(alpha_ + "/net/gift.dat"), gift_));
    }
    net.erase(std::remove(net.begin(), net.end(), "gift.dat"), net.end());
    EXPECT_EQ(net, (std::vector<std::string>{"netconfg.inp", "netlog.sys"}));
    EXPECT_FALSE(file_exists(bravo_ + "/net/0.rfl"));
    EXPECT_FALSE(file_exists(bravo_ + "/net/0.sfl"));
    std::printf("outcome %s: requested file %s, sent file %s\n", fault.name.c_str(),
                got.empty() ? "absent" : "whole", gift ? "whole" : "absent");
  } else if (fault.rooms) {
    // Every room message is in its room exactly once, on both sides: the duplicate table keeps a
    // batch that is offered again out.
    for (const char* room : kSharedRooms) {
      std::vector<std::string> texts;
      for (const char* node : {"Alpha", "Bravo"}) {
        for (int i = 1; i <= kLetters; ++i) texts.push_back(posting(node, room, i));
      }
      for (const auto& host : {alpha_, bravo_}) {
        std::vector<int> n = in_room(host, room, texts);
        for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(n[i], 1) << host << " " << texts[i];
      }
    }
    for (int r = 3; r < 6; ++r) {
      char name[16];
      std::snprintf(name, sizeof name, "/net/msg.%03d", r);
      for (const auto& host : {alpha_, bravo_}) EXPECT_FALSE(file_exists(host + name)) << host + name;
    }
  } else if (fault.mail) {
    // Every letter is in its recipient's mailbox, at least once: a batch whose end the sender did
    // not see acknowledged is sent again by the next call.
    std::vector<int> to_ann = copies(alpha_, "Ann", "Bob"), to_bob = copies(bravo_, "Bob", "Ann");
    int twice = 0;
    for (int i = 0; i < kLetters; ++i) {
      EXPECT_GE(to_ann[i], 1) << letter("Bob", i + 1);
      EXPECT_GE(to_bob[i], 1) << letter("Ann", i + 1);
      twice += (to_ann[i] > 1) + (to_bob[i] > 1);
    }
    for (const auto& host : {alpha_, bravo_}) EXPECT_FALSE(file_exists(host + "/net/0.ml")) << host;
    std::printf("outcome %s: letters delivered twice %d\n", fault.name.c_str(), twice);
  } else {
    EXPECT_NE(report.find("call 2 steps " + std::to_string(kCallTransfers) + " "), std::string::npos)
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
