// Private mail in whole calls between two KVNnetworker processes: Alpha waits for calls, Bravo
// calls it; mail goes both ways (Alpha's through the role reversal) and rejections come back as
// notices.
#include <gtest/gtest.h>

#include "e2e/mail_harness.h"
#include "support/test_support.h"

namespace kvn {
namespace {

using namespace e2e;

// The letters of `box` with this text.
int letters_with(const std::vector<Letter>& box, const std::string& text) {
  // Whole texts are compared, so a letter that arrived cut short or altered counts as missing.
  int n = 0;
  for (const auto& l : box) n += l.text == text;
  return n;
}

// Both notices are matched against the entire letter text, so any change in the wording makes the
// counts below drop to 0.
const char* const kUnknownNotice =
    "Your message to Nobody@Alpha was rejected because the user is unknown.";
const char* const kFullNotice =
    "Your message to Carol@Alpha was rejected because the users mailbox is full.";

// Each test gets two fresh hosts in its own scratch directory. Mail is queued with kvnhost while
// no networker runs, a call is made, and the mailboxes are read once both processes have stopped.
class MailCall : public ::testing::Test {
 protected:
  void SetUp() override {
    alpha_ = scratch_.file("alpha");
    bravo_ = scratch_.file("bravo");
    port_a_ = test::free_tcp_port();
    port_b_ = test::free_tcp_port();
    NodeSettings to_bravo;
    // The passwords are crossed: what Alpha expects from Bravo is what Bravo sends in `to_alpha`
    // below, and the other way round. Changing one side alone makes a mismatch.
    to_bravo.expect_pw = "bravo-secret";
    to_bravo.send_pw = "alpha-secret";
    // Alpha must not dial out, so its mail for Bravo can only leave during a call that Bravo
    // places.
    to_bravo.flags = kNodeNoCallout;
    NodeSettings to_alpha;
    to_alpha.dial = "ATDT127.0.0.1:" + std::to_string(port_a_);
    to_alpha.send_pw = "bravo-secret";
    to_alpha.expect_pw = "alpha-secret";
    make_host_pair(alpha_, bravo_, to_bravo, to_alpha);
    hostkit_add_user(alpha_, "Ann");
    hostkit_add_user(alpha_, "Carol");
    hostkit_add_user(bravo_, "Bob");
  }
  void TearDown() override {
    // The pid is still set only when a test ended before stop_alpha(). The guard matters because
    // kill() with -1 would signal every process the user may signal.
    if (alpha_pid_ > 0) {
      kill(alpha_pid_, SIGKILL);
      waitpid(alpha_pid_, nullptr, 0);
    }
  }

  void host_kit(const std::vector<std::string>& args) {
    std::string out;
    // A failed ASSERT returns from this helper only; the test is marked as failed but carries on
    // with its next statement.
    ASSERT_EQ(0, run_kvnhost(args, scratch_.path(), out)) << out;
  }
  void mail(const std::string& host, const std::string& from, const std::string& to,
            const std::string& text) {
    host_kit({"-C", host, "mail", "--from", from, "--to", to, text});
  }

  void start_alpha() {
    alpha_pid_ = start_networker(alpha_, port_a_, "5", scratch_.file("alpha.out"));
    ASSERT_TRUE(wait_for_event(alpha_, "1:", 20))
        << "Alpha never started: " << read_file(scratch_.file("alpha.out"));
  }
  pid_t start_bravo(const std::string& line_extra = "") {
    return start_networker(bravo_, port_b_, "callout", scratch_.file("bravo.out"), line_extra);
  }
  void stop_alpha() {
    kill(alpha_pid_, SIGTERM);
    EXPECT_EQ(wait_exit(alpha_pid_, 30), 0);
    // The process has been waited for, so TearDown must not signal this pid again.
    alpha_pid_ = -1;
  }
  // One call, Bravo to Alpha, whole: both sides have finished and stopped.
  void run_call() {
    start_alpha();
    // Counted before Bravo starts, because the log may hold lines of earlier calls: with one "17:"
    // already there, the wait below needs a second.
    int calls = count(netlog(alpha_), "17:");
    EXPECT_EQ(wait_exit(start_bravo(), 120), 0);
    EXPECT_TRUE(wait_for_event(alpha_, "17:", 30, calls + 1));
    stop_alpha();
  }

  test::ScratchDir scratch_;
  std::string alpha_, bravo_;
  int port_a_ = 0, port_b_ = 0;
  pid_t alpha_pid_ = -1;
};

TEST_F(MailCall, MailGoesBothWaysAndRejectionsComeBackAsNotices) {
  // These 63 letters fill Carol's mailbox, so Bob's letter to her must come back as the full
  // notice and her count must still be 63 at the end.
  for (int i = 0; i < 63; ++i) mail(alpha_, "Ann", "Carol", "local mail " + std::to_string(i));
  mail(bravo_, "Bob", "Ann@1-555-0100", "Hello Ann, from Bob.");
  mail(bravo_, "Bob", "Nobody@1-555-0100", "Is anybody there?");
  // The lower-case name and the ID without its first hyphen must still lead to Carol at Alpha, as
  // the notice names her.
  mail(bravo_, "Bob", "carol@1555-0100", "Your box is full.");
  mail(alpha_, "Ann", "bob@1-555-0200", "Hello Bob, from Ann.");
  run_call();

  auto ann = mailbox_of(alpha_, "Ann");
  // Without this ASSERT the loop below would pass without checking anything when the letter is
  // absent.
  ASSERT_EQ(letters_with(ann, "Hello Ann, from Bob."), 1);
  for (const auto& l : ann) {
    if (l.text != "Hello Ann, from Bob.") continue;
    EXPECT_EQ(l.author, "Bob");
    EXPECT_EQ(l.to, "Ann");
    EXPECT_EQ(l.node_name, "Bravo");
    EXPECT_EQ(l.orig_id, "1-555-0200");
  }
  auto bob = mailbox_of(bravo_, "Bob");
  EXPECT_EQ(letters_with(bob, "Hello Bob, from Ann."), 1);
  // One call is enough for both notices: Alpha rejects the letters while receiving and sends the
  // notices back when its own turn comes.
  EXPECT_EQ(letters_with(bob, kUnknownNotice), 1);
  EXPECT_EQ(letters_with(bob, kFullNotice), 1);
  for (const auto& l : bob) {
    if (l.text == kUnknownNotice) {
      EXPECT_EQ(l.author, "KVNe KVNnetworker");
    }
    if (l.text == "Hello Bob, from Ann.") {
      EXPECT_EQ(l.orig_id, "1-555-0100");
    }
  }
  EXPECT_EQ(mailbox_of(alpha_, "Carol").size(), 63u);

  // Each host has a single node entry, number 0, so its mail list is net/0.ml. After delivery both
  // the list and the waiting flag must be gone.
  for (const auto& h : {alpha_, bravo_}) {
    EXPECT_FALSE(file_exists(h + "/net/0.ml")) << h;
    EXPECT_FALSE(node_flags(h, 0) & kNodeMailWaiting) << h;
    std::string out;
    EXPECT_EQ(0, run_kvnhost({"-C", h, "check"}, scratch_.path(), out)) << out;
  }
  Lines b = netlog(bravo_), a = netlog(alpha_);
  // The same five events appear in both logs with the two halves swapped, since one side's first
  // half of the call is the other's second.
  EXPECT_EQ(only(b, {57, 42, 39, 18, 20}), (Lines{"57:", "42:", "39:", "18:", "20:"}));
  EXPECT_EQ(only(a, {57, 42, 39, 18, 20}), (Lines{"18:", "20:", "57:", "42:", "39:"}));
  std::string out;
  ASSERT_EQ(0, run_kvnhost({"-C", bravo_, "mailbox", "Bob"}, scratch_.path(), out));
  EXPECT_NE(out.find("from Ann @ Alpha to Bob"), std::string::npos) << out;
  EXPECT_NE(out.find(kFullNotice), std::string::npos) << out;
}

TEST_F(MailCall, RefusedMailIsKeptAndDeliveredOnceByTheNextCall) {
  // Alpha still expects "bravo-secret", so only Bravo's side of the password pair is broken.
  host_kit({"-C", bravo_, "node", "set", "1-555-0100", "--send-pw", "wrong"});
  mail(bravo_, "Bob", "Ann@1-555-0100", "Second time lucky.");
  // Kept to show that the refused call leaves the list unchanged byte for byte.
  std::string list = test::read_file(bravo_ + "/net/0.ml");
  run_call();
  EXPECT_TRUE(has(netlog(bravo_), "40:Mail reply bad (Strange problem)!"));
  EXPECT_EQ(test::read_file(bravo_ + "/net/0.ml"), list);
  EXPECT_TRUE(node_flags(bravo_, 0) & kNodeMailWaiting);
  EXPECT_EQ(letters_with(mailbox_of(alpha_, "Ann"), "Second time lucky."), 0);

  // The letter is not mailed again, so the copy Ann gets must come from the list that the refused
  // call left behind.
  host_kit({"-C", bravo_, "node", "set", "1-555-0100", "--send-pw", "bravo-secret"});
  run_call();
  EXPECT_EQ(letters_with(mailbox_of(alpha_, "Ann"), "Second time lucky."), 1);
  EXPECT_FALSE(file_exists(bravo_ + "/net/0.ml"));
  EXPECT_FALSE(node_flags(bravo_, 0) & kNodeMailWaiting);
}

// The caller is stopped while its batch is on the line (a paced line keeps it there long enough):
// the answering side delivers nothing of the part it got, the caller keeps its list, and the next
// call delivers every message once.
TEST_F(MailCall, CallCutDuringTheMailTransferLosesNothing) {
  const int kLetters = 12;
  // The number makes each text unique, so a lost letter and a doubled one cannot cancel out in the
  // counts.
  for (int i = 0; i < kLetters; ++i) {
    mail(bravo_, "Bob", "Ann@1-555-0100",
         "Letter " + std::to_string(i) + " " + std::string(900, 'x'));
  }
  // The steps of run_call() are written out here because the test needs Bravo's pid to stop it in
  // mid-call.
  start_alpha();
  pid_t bravo = start_bravo(",speed=9600,throttle");
  // Alpha's work file reaching 1024 bytes shows that part of the batch has arrived. The twelve
  // texts come to 10,910 characters, so the cut is meant to fall well before the end.
  ASSERT_TRUE(wait_for_size(alpha_ + "/net/mail.$$$", 1024, 120));
  kill(bravo, SIGTERM);  // ends the call as a dropped line would
  EXPECT_EQ(wait_exit(bravo, 60), 0);
  EXPECT_TRUE(wait_for_event(alpha_, "17:", 60));
  EXPECT_TRUE(has(netlog(alpha_), "36:"));
  EXPECT_TRUE(file_exists(bravo_ + "/net/0.ml"));
  EXPECT_TRUE(node_flags(bravo_, 0) & kNodeMailWaiting);

  // Alpha keeps running and has already logged "17:" for the cut call, so the next call is
  // recognised by one more such line.
  int calls = count(netlog(alpha_), "17:");
  EXPECT_EQ(wait_exit(start_bravo(), 120), 0);
  EXPECT_TRUE(wait_for_event(alpha_, "17:", 30, calls + 1));
  stop_alpha();
  auto ann = mailbox_of(alpha_, "Ann");
  // Twelve letters in total and each text found once together rule out losses, duplicates and
  // leftovers of the partial batch.
  EXPECT_EQ(ann.size(), static_cast<size_t>(kLetters));
  for (int i = 0; i < kLetters; ++i) {
    EXPECT_EQ(letters_with(ann, "Letter " + std::to_string(i) + " " + std::string(900, 'x')), 1)
        << i;
  }
  EXPECT_FALSE(file_exists(bravo_ + "/net/0.ml"));
}

}  // namespace
}  // namespace kvn
