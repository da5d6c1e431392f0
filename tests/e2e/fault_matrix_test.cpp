// The fault matrix: one whole call between two networkers that carries private mail and routed
// mail both ways, two shared rooms both ways, a file request and a file send, through the fault
// relay (helper_fault_relay): cut after each of its block transfers, inside each at offsets
// spread over it, with the last ACK of a long transfer lost, damaged and slowed; after each
// faulty call a clean call follows, and a second one when a queued file is not there yet.
// Afterwards every letter is in its mailbox exactly once, routed mail is delivered or held where
// it belongs exactly once, every room message is in its room exactly once, every queued file is
// there whole, both hosts pass `kvnhost check` and have their table file back, both net logs show
// the cut and the clean call went through. A few faults run in make
// test; the whole matrix with KVN_SOAK=1 (make soak). With KVN_TRACE=1 each case also prints the
// relay's trace of its block transfers (what the table of the call below was read from).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/host.h"
#include "common/timekeeping.h"
#include "e2e/caller.h"
#include "e2e/fault_relay.h"
#include "e2e/mail_harness.h"
#include "msgbase/netformat.h"

namespace kvn::e2e {
namespace {

using test::read_file;

// The call carries everything at once. Bravo calls Alpha: password, block size, private mail
// from Bob to Ann and the check of it, routed mail from Bob for Carol on Charlie (Alpha holds it
// for Charlie: no route of Alpha's goes further), two shared rooms (each swapped both ways), a
// file requested from Alpha's download room and one sent to Alpha, the reversal; Alpha's script
// then sends its private mail to Bob and its routed mail for Bob (Bravo is the destination), and
// ends. Its block transfers in order, as the relay counts them, with their length in bytes of
// both directions (a command or reply is one 128-byte block; the file sent goes by ZMODEM):
struct Transfer {
  const char* what;
  long bytes;
};
const Transfer kCall[] = {
    {"identification", 144},      {"password", 137},           {"password_reply", 137},
    {"block_size", 137},          {"block_size_reply", 137},   {"mail", 137},
    {"mail_reply", 137},          {"mail_batch", 1033},        {"check_mail", 137},
    {"check_mail_reply", 137},    {"mail_check_file", 137},    {"route_mail", 137},
    {"route_mail_reply", 137},    {"routed_batch", 1033},      {"room_chat", 137},
    {"room_chat_reply", 137},     {"room_chat_bravo", 1033},   {"room_chat_alpha", 1033},
    {"room_tech", 137},           {"room_tech_reply", 137},    {"room_tech_bravo", 1033},
    {"room_tech_alpha", 1033},    {"file_request", 137},       {"file_request_reply", 137},
    {"file_offer", 137},          {"requested_file", 5153},    {"end_of_offers", 137},
    {"send_file", 137},           {"send_file_reply", 137},    {"file_sent", 7461},
    {"reversal", 153},            {"reversal_reply", 137},     {"alpha_password", 137},
    {"alpha_password_reply", 137}, {"alpha_mail", 137},        {"alpha_mail_reply", 137},
    {"alpha_mail_batch", 1033},   {"alpha_check_mail", 137},   {"alpha_check_mail_reply", 137},
    {"alpha_mail_check_file", 137}, {"alpha_route_mail", 137}, {"alpha_route_mail_reply", 137},
    {"alpha_routed_batch", 1033}, {"alpha_end", 137},          {"alpha_end_reply", 137},
    {"end", 137},
};
constexpr int kTransfers = sizeof kCall / sizeof kCall[0];
constexpr int kLetters = 3;  // private, each way
constexpr int kRouted = 2;   // routed, each way
const char* const kSharedRooms[] = {"Chat", "Tech"};  // three new messages each, on each side
const char* const kCharlie = "1-555-0300";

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

using test::entries;

struct Fault {
  std::string name;
  std::vector<std::string> relay;  // the relay's fault options
  bool in_make_test = false;
  bool always_cuts = true;
  // The two networkers stream, as two of ours do on the virtual modem; the table above is of the
  // call without it (KVN_NO_STREAM=1), in which the faults fall where their names say.
  bool streaming = false;
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

std::vector<Fault> all_faults() {
  std::vector<Fault> f;
  // make test cuts after a reply, after a command, and inside a mail batch, a room file, a file
  // requested and a file sent, and right after the file sent (its sender done, its receiver's
  // last word lost), and loses the last ACK of a mail batch (and runs one damaged call, below).
  auto short_form = [](const std::string& name) {
    return name == "after_password_reply" || name == "after_route_mail" ||
           name == "in_mail_batch_byte_516" || name == "in_room_chat_alpha_byte_516" ||
           name == "in_requested_file_byte_2576" || name == "in_file_sent_byte_3730" ||
           name == "after_file_sent" ||
           name == "unacknowledged_mail_batch";
  };
  for (int step = 1; step <= kTransfers; ++step) {
    const Transfer& t = kCall[step - 1];
    // After the last transfer (the caller's NET_END) the call is over: the cut shows nowhere.
    std::string after = std::string("after_") + t.what;
    f.push_back({after, {"--cut-at-step", std::to_string(step)}, short_form(after), step < kTransfers});
    // Inside it, at offsets spread over it: its middle (and more when it is long), and on its
    // EOT, which reaches the receiver as the line drops.
    std::vector<long> offsets{t.bytes / 2, t.bytes - 1};
    if (t.bytes > 1000) {
      offsets = {t.bytes / 8, t.bytes / 4, t.bytes / 2, t.bytes * 3 / 4, t.bytes - 8, t.bytes - 1};
      // And the ACK that ends it lost: the receiver has it all and knows it, the sender does not.
      f.push_back({std::string("unacknowledged_") + t.what,
                   {"--cut-at-step", std::to_string(step), "--hold-cut-byte", "1"}});
    }
    for (long at : offsets) {
      std::string in = std::string("in_") + t.what + "_byte_" + std::to_string(at);
      f.push_back({in, {"--cut-in-step", std::to_string(step), "--cut-after", std::to_string(at)},
                   short_form(in)});
    }
  }
  f.push_back({"answer_side_byte_300", {"--cut-after", "300", "--direction", "answer"}});
  // Damage that the block transfers repair (about 40 bytes: the whole call goes through, with
  // blocks sent again), and damage that keeps the line from ever getting in step.
  f.push_back({"one_byte_in_2000_damaged", {"--corrupt-rate", "0.0005", "--seed", "11"}, true, false});
  f.push_back({"one_byte_in_fifty_damaged", {"--corrupt-rate", "0.02", "--seed", "7"}, false, false});
  f.push_back({"every_piece_delayed", {"--delay-ms", "150"}, false, false});
  // Streamed, two more transfers follow the block size (the offer and its reply), a streamed
  // transfer ends with its length block, and the file sent goes by the blocks: cuts inside the
  // mail batch, the requested file and the file sent, and damage, which a streamed transfer does
  // not repair: the call ends there, and the next one carries what it left. make test runs the
  // cut in the requested file and the damage.
  f.push_back({"streamed_in_mail_batch", {"--cut-in-step", "10", "--cut-after", "300"}, false, true, true});
  f.push_back({"streamed_in_requested_file", {"--cut-in-step", "28", "--cut-after", "2576"}, true, true, true});
  f.push_back({"streamed_in_file_sent", {"--cut-in-step", "32", "--cut-after", "3730"}, false, true, true});
  f.push_back({"streamed_one_byte_in_2000_damaged", {"--corrupt-rate", "0.0005", "--seed", "11"}, true, true,
               true});
  return f;
}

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
    if (!GetParam().streaming) setenv("KVN_NO_STREAM", "1", 1);
    alpha_ = scratch_.file("alpha");
    bravo_ = scratch_.file("bravo");
    port_a_ = test::free_tcp_port();
    kvnhost({"init", alpha_, "--id", "1-555-0100", "--name", "Alpha", "--calllog", "16"});
    kvnhost({"init", bravo_, "--id", "1-555-0200", "--name", "Bravo", "--calllog", "16"});
    std::vector<std::string> relay = GetParam().relay;
    relay.insert(relay.end(), {"--trace", scratch_.file("trace.txt")});
    relay_.start(port_a_, scratch_.file("relay.txt"), relay);
    kvnhost({"-C", alpha_, "node", "add", "1-555-0200", "Bravo", "--expect-pw", "bravo-secret",
             "--send-pw", "alpha-secret", "--no-callout", "--poll"});
    kvnhost({"-C", bravo_, "node", "add", "1-555-0100", "Alpha", "--dial",
             "ATDT127.0.0.1:" + std::to_string(relay_.port), "--send-pw", "bravo-secret",
             "--expect-pw", "alpha-secret", "--poll"});
    // Charlie, node 1 on both: a destination that neither calls.
    for (const auto& host : {alpha_, bravo_}) kvnhost({"-C", host, "node", "add", kCharlie, "Charlie", "--no-callout"});
    kvnhost({"-C", bravo_, "route", "add", kCharlie, "1-555-0100"});
    kvnhost({"-C", alpha_, "user", "add", "Ann"});
    kvnhost({"-C", bravo_, "user", "add", "Bob"});
    for (int i = 1; i <= kLetters; ++i) {
      kvnhost({"-C", bravo_, "mail", "--from", "Bob", "--to", "Ann@1-555-0100", letter("Bob", i)});
      kvnhost({"-C", alpha_, "mail", "--from", "Ann", "--to", "Bob@1-555-0200", letter("Ann", i)});
    }
    for (int i = 1; i <= kRouted; ++i) {
      kvnhost({"-C", bravo_, "mail", "--from", "Bob", "--to", std::string("Carol@") + kCharlie, routed("Bob", i)});
      kvnhost({"-C", alpha_, "mail", "--from", "Ann", "--to", "Bob@1-555-0200", "--via", "1-555-0200",
               routed("Ann", i)});
    }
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
    ASSERT_EQ(0, mkdir((alpha_ + "/files").c_str(), 0755));
    test::write_file(alpha_ + "/files/wanted.dat", wanted_);
    test::write_file(scratch_.file("gift.dat"), gift_);
    kvnhost({"-C", alpha_, "room", "add", "Files", "--dir", "files", "--download"});
    kvnhost({"-C", bravo_, "request", "1-555-0100", "Files", "wanted.dat", "--into", "downloads"});
    kvnhost({"-C", bravo_, "sendfile", "1-555-0100", scratch_.file("gift.dat")});
  }
  void TearDown() override {
    if (alpha_pid_ > 0) {
      kill(alpha_pid_, SIGKILL);
      waitpid(alpha_pid_, nullptr, 0);
    }
    unsetenv("KVN_NO_STREAM");
  }
  void kvnhost(const std::vector<std::string>& args) {
    std::string out;
    ASSERT_EQ(0, run_kvnhost(args, scratch_.path(), out)) << out;
  }
  static std::string posting(const std::string& node, const std::string& room, int i) {
    return node + " " + room + " " + std::to_string(i);
  }
  static std::string letter(const std::string& from, int i) {
    return "Letter " + std::to_string(i) + " from " + from;
  }
  static std::string routed(const std::string& from, int i) {
    return "Routed letter " + std::to_string(i) + " from " + from;
  }
  // How often each text of `texts` stands as a message text in `room` on `host`.
  std::vector<int> in_room(const std::string& host, const std::string& room,
                           const std::vector<std::string>& texts) {
    std::string out;
    EXPECT_EQ(0, run_kvnhost({"-C", host, "list", room}, scratch_.path(), out));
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
  // How often each text of `texts` is a letter in `user`'s mailbox on `host`.
  std::vector<int> in_mailbox(const std::string& host, const std::string& user,
                              const std::vector<std::string>& texts) {
    std::vector<int> n(texts.size(), 0);
    for (const auto& l : mailbox_of(host, user)) {
      for (size_t i = 0; i < texts.size(); ++i) n[i] += l.text == texts[i];
    }
    return n;
  }
  // The texts of the messages of a transit file, each message read whole.
  static std::vector<std::string> transit_texts(const std::string& path) {
    std::vector<std::string> texts;
    NetFile f;
    if (!open_net_file(f, path)) return texts;
    while (read_net_msg(default_host(), f, default_host().msgbuf) == 1) texts.emplace_back(default_host().msgbuf.text);
    close_net_file(f);
    return texts;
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
  // Each text of `texts` must be there once: counted as arrived twice (or more) or absent.
  struct Count {
    int twice = 0, absent = 0;
  };
  static void once(Count& c, const std::vector<int>& n, const std::vector<std::string>& texts) {
    for (size_t i = 0; i < n.size(); ++i) {
      EXPECT_EQ(n[i], 1) << texts[i];
      c.twice += n[i] > 1;
      c.absent += n[i] == 0;
    }
  }
  // Whether the requested file and the sent file are there, each whole (or absent).
  std::pair<bool, bool> files_there() {
    bool requested = file_exists(bravo_ + "/downloads/wanted.dat");
    bool sent = file_exists(alpha_ + "/net/gift.dat");
    if (requested) {
      EXPECT_TRUE(whole(read_file(bravo_ + "/downloads/wanted.dat"), wanted_));
    }
    if (sent) {
      EXPECT_TRUE(whole(read_file(alpha_ + "/net/gift.dat"), gift_));
    }
    return {requested, sent};
  }
  static std::vector<std::string> texts_of(std::string (*make)(const std::string&, int),
                                           const std::string& from, int count) {
    std::vector<std::string> t;
    for (int i = 1; i <= count; ++i) t.push_back(make(from, i));
    return t;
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
  // A queued file that the cut call left half done goes whole with the next call, or (when the
  // other side had it whole and this side did not see it end) is refused there as one it has.
  auto [requested, sent] = files_there();
  int files_absent = !requested + !sent;
  int calls = 2;
  if (files_absent) {
    ASSERT_EQ(call(++calls), 0);
    EXPECT_TRUE(wait_done(before_clean + 2, 30));
    std::tie(requested, sent) = files_there();
  }
  EXPECT_TRUE(requested);
  EXPECT_TRUE(sent);
  kill(alpha_pid_, SIGTERM);
  EXPECT_EQ(wait_exit(alpha_pid_, 30), 0);
  alpha_pid_ = -1;

  std::string report = read_file(scratch_.file("relay.txt"));
  if (fault.always_cuts) {
    EXPECT_NE(report.find("call 1 steps"), std::string::npos) << report;
    EXPECT_EQ(report.find("call 1 steps " + std::to_string(kTransfers) + " "), std::string::npos)
        << report;
  }

  // Private mail: every letter in its recipient's mailbox once (a batch whose end the sender did
  // not see acknowledged is sent again by the next call, and acknowledged there without being
  // delivered again). Routed mail for Bravo, which Alpha handed to it as the next hop, is
  // delivered there like it; routed mail for Charlie waits on Alpha in the transit file for
  // Charlie, each message whole and once.
  std::vector<std::string> bob = texts_of(letter, "Bob", kLetters), ann = texts_of(letter, "Ann", kLetters);
  std::vector<std::string> bob_routed = texts_of(routed, "Bob", kRouted);
  std::vector<std::string> ann_routed = texts_of(routed, "Ann", kRouted);
  Count mail, routed_mail, rooms;
  once(mail, in_mailbox(alpha_, "Ann", bob), bob);
  once(mail, in_mailbox(bravo_, "Bob", ann), ann);
  once(routed_mail, in_mailbox(bravo_, "Bob", ann_routed), ann_routed);
  std::vector<std::string> held = transit_texts(alpha_ + "/net/001001.rtl");
  std::vector<int> held_n;
  for (const auto& t : bob_routed) held_n.push_back(static_cast<int>(std::count(held.begin(), held.end(), t)));
  once(routed_mail, held_n, bob_routed);
  for (const auto& t : held) {
    EXPECT_NE(std::find(bob_routed.begin(), bob_routed.end(), t), bob_routed.end()) << "held: " << t;
  }
  EXPECT_TRUE(node_flags(alpha_, 1) & kNodeRouteMail);
  EXPECT_FALSE(node_flags(alpha_, 0) & kNodeRouteMail);
  EXPECT_FALSE(node_flags(bravo_, 0) & (kNodeRouteMail | kNodeMailWaiting | kNodeFileRequests | kNodeFilesToSend));

  // Every room message is in its room exactly once, on both sides: the duplicate table keeps a
  // batch that is offered again out.
  for (const char* room : kSharedRooms) {
    std::vector<std::string> texts;
    for (const char* node : {"Alpha", "Bravo"}) {
      for (int i = 1; i <= kLetters; ++i) texts.push_back(posting(node, room, i));
    }
    for (const auto& host : {alpha_, bravo_}) once(rooms, in_room(host, room, texts), texts);
  }

  // No work file is left but the transit file and the records of delivered letters; nothing
  // half-received lies about under a final name.
  EXPECT_EQ(entries(bravo_ + "/downloads"), std::vector<std::string>{"wanted.dat"});
  std::vector<std::string> net = entries(alpha_ + "/net");
  net.erase(std::remove(net.begin(), net.end(), "gift.dat"), net.end());
  EXPECT_EQ(net, (std::vector<std::string>{"001001.rtl", "callstate.txt", "delivered.kvn", "netconfg.inp",
                                           "netlog.sys"}));
  EXPECT_EQ(entries(bravo_ + "/net"),
            (std::vector<std::string>{"callstate.txt", "delivered.kvn", "netconfg.inp", "netlog.sys"}));

  Lines faulty = run_of(netlog(bravo_), 1), clean = run_of(netlog(bravo_), 2);
  bool cut_shown = has(faulty, "31:") || has(faulty, "7:") || has(faulty, "15:") ||
                   has(faulty, "26:No carrier") || has(faulty, "27:");
  if (fault.always_cuts) {
    EXPECT_TRUE(cut_shown) << ::testing::PrintToString(faulty);
  } else {
    EXPECT_TRUE(cut_shown || has(faulty, "17:")) << ::testing::PrintToString(faulty);
  }
  // Alpha's side of the faulty call: everything before the clean call's identification.
  Lines alpha_log = netlog(alpha_);
  auto clean_id = std::find(alpha_log.rbegin(), alpha_log.rend(), "29:Bravo (1-555-0200)");
  Lines alpha_faulty(alpha_log.begin(), clean_id.base() - (clean_id == alpha_log.rend() ? 0 : 1));
  bool alpha_saw_cut = false;
  for (const char* e : {"15:", "24:", "26:No carrier", "27:", "31:", "36:", "47:"}) {
    alpha_saw_cut = alpha_saw_cut || has(alpha_faulty, e);
  }
  if (fault.always_cuts) {
    EXPECT_TRUE(alpha_saw_cut) << ::testing::PrintToString(alpha_faulty);
  }
  // The outcome of the cut, for the record of the matrix.
  auto outcome = [](const Lines& l) {
    std::string o;
    for (const auto& e : only(l, {7, 8, 15, 16, 17, 22, 26, 27, 28, 29, 31})) o += " " + e;
    return o;
  };
  std::printf("outcome %s: caller%s | answering side, both calls%s\n", fault.name.c_str(),
              outcome(faulty).c_str(), outcome(netlog(alpha_)).c_str());
  std::printf("outcome %s: arrived twice: mail %d, routed %d, room %d; absent afterwards: mail %d, "
              "routed %d, room %d, files after the first clean call %d; calls %d\n",
              fault.name.c_str(), mail.twice, routed_mail.twice, rooms.twice, mail.absent,
              routed_mail.absent, rooms.absent, files_absent, calls);
  std::printf("outcome %s: relay %s", fault.name.c_str(), report.c_str());
  if (std::getenv("KVN_TRACE")) std::printf("%s", read_file(scratch_.file("trace.txt")).c_str());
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
    EXPECT_EQ(run_kvnhost({"-C", host, "check"}, scratch_.path(), out), 0) << host << "\n" << out;
  }
}

std::vector<Fault> faults(bool short_form) {
  std::vector<Fault> f;
  for (const Fault& one : all_faults()) {
    if (one.in_make_test == short_form) f.push_back(one);
  }
  return f;
}

// The long form is a suite of its own (FaultsSoak/...), which make test does not register.
INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, ::testing::ValuesIn(faults(true)),
                         [](const ::testing::TestParamInfo<Fault>& i) { return i.param.name; });
INSTANTIATE_TEST_SUITE_P(FaultsSoak, FaultMatrix, ::testing::ValuesIn(faults(false)),
                         [](const ::testing::TestParamInfo<Fault>& i) { return i.param.name; });

}  // namespace
}  // namespace kvn::e2e
