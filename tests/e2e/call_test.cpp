// Whole calls between two KVNnetworker processes on host directories made by kvnhost, joined by
// the virtual modem on 127.0.0.1: Alpha waits for calls, Bravo calls it in a callout pass.
#include <sstream>

#include "e2e/mail_harness.h"
#include "e2e/whole_call.h"
#include "platform/platform.h"
#include "serial/tls_certs.h"

namespace kvn::e2e {
namespace {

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

// Whether something listens on the loopback TCP port (read from the kernel's table, so that
// looking takes no call away from the listener).
bool listening(int port) {
  char want[16];
  snprintf(want, sizeof want, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(read_file(table));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (local.size() > 5 && local.substr(local.size() - 5) == want && state == "0A") return true;
    }
  }
  return false;
}

// A call handed over as inetd or systemd's socket activation hand it (start_handed_over): the
// networker finds the carrier present, answers and ends.
TEST_F(WholeCall, HandedOverOnStandardInputAndOutput) {
  if (std::system("command -v socat >/dev/null 2>&1") != 0) GTEST_SKIP() << "no socat";
  add_nodes({"--poll"}, {});
  std::string out = scratch_.file("alpha.out");
  pid_t socat = start_handed_over(alpha_, port_a_, out);
  for (int i = 0; i < 200 && !listening(port_a_); ++i) usleep(20000);
  ASSERT_TRUE(listening(port_a_));
  EXPECT_EQ(wait_exit(start_bravo(), 100), 0);
  EXPECT_EQ(wait_exit(socat, 60), 0) << read_file(out);
  Lines b = netlog(bravo_), a = netlog(alpha_);
  EXPECT_EQ(only(b, kCallEvents), (Lines{"3:Alpha", "8:", "22:", "16:", "17:"}));
  EXPECT_EQ(only(a, kCallEvents), (Lines{"29:Bravo (1-555-0200)", "22:", "16:", "17:"})) << read_file(out);
  EXPECT_TRUE(file_exists(alpha_ + "/krvntabl.sys"));
}

// The same call through the telnet option on both sides, and through TLS: every command, reply
// and block crosses the escaping or the encryption intact.
TEST_F(WholeCall, OverTelnet) {
  add_nodes({"--poll"}, {});
  alpha_line_ = bravo_line_ = ",telnet";
  run_call();
  EXPECT_EQ(only(netlog(bravo_), kCallEvents), (Lines{"3:Alpha", "8:", "22:", "16:", "17:"}));
  EXPECT_EQ(only(netlog(alpha_), kCallEvents), (Lines{"29:Bravo (1-555-0200)", "22:", "16:", "17:"}));
}

TEST_F(WholeCall, OverTls) {
  if (!test::make_test_certs(scratch_.path())) GTEST_SKIP() << "no openssl program";
  add_nodes({"--poll"}, {});
  auto tls = [&](const std::string& name) {
    return ",tls,cert=" + scratch_.file(name + ".pem") + ",key=" + scratch_.file(name + ".key") +
           ",ca=" + scratch_.file("ca.pem");
  };
  alpha_line_ = tls("alpha");
  bravo_line_ = tls("bravo");
  run_call();
  EXPECT_EQ(only(netlog(bravo_), kCallEvents), (Lines{"3:Alpha", "8:", "22:", "16:", "17:"}));
  EXPECT_EQ(only(netlog(alpha_), kCallEvents), (Lines{"29:Bravo (1-555-0200)", "22:", "16:", "17:"}));
}

// The attack on a node pinned to its certificate: the caller holds a certificate the network's CA
// signed, but not the one Alpha's phone book pins Bravo to, and identifies as Bravo with Bravo's
// own password. Alpha treats it as a bad password: an Aide notice, no mail and no room messages
// taken, and no reversal, so the mail waiting for Bravo stays here. The real Bravo, with its own
// certificate, then gets through.
TEST_F(WholeCall, AnImpostorWithACertificateOfTheSameCaGetsNothing) {
  if (!test::make_test_certs(scratch_.path())) GTEST_SKIP() << "no openssl program";
  auto tls = [&](const std::string& name) {
    return ",tls,cert=" + scratch_.file(name + ".pem") + ",key=" + scratch_.file(name + ".key") +
           ",ca=" + scratch_.file("ca.pem");
  };
  add_nodes({}, {});
  kvnhost({"-C", alpha_, "user", "add", "Ann"});
  kvnhost({"-C", bravo_, "user", "add", "Bob"});
  kvnhost({"-C", bravo_, "mail", "--from", "Bob", "--to", "Ann@1-555-0100", "From Bob's host."});
  kvnhost({"-C", alpha_, "mail", "--from", "Ann", "--to", "Bob@1-555-0200", "For Bob only."});
  std::string book = scratch_.file("alpha.book");
  test::write_file(book, "1-555-0200 127.0.0.1:" + std::to_string(port_b_) + " tls peer=sha256:" +
                             test::fingerprint_of(scratch_.file("bravo.pem")) + "\n");
  alpha_line_ = tls("alpha") + ",phonebook=" + book;

  auto call_with = [&](const std::string& cert) {
    bravo_line_ = tls(cert);
    start_alpha();
    int calls = count(netlog(alpha_), "17:");
    EXPECT_EQ(wait_exit(start_bravo(), 100), 0);
    EXPECT_TRUE(wait_for_event(alpha_, "17:", 30, calls + 1));
    stop_alpha();
  };
  auto letters = [](const std::vector<Letter>& box, const std::string& text) {
    return std::count_if(box.begin(), box.end(), [&](const Letter& l) { return l.text == text; });
  };
  call_with("mallory");
  Lines a = netlog(alpha_);
  EXPECT_TRUE(has(a, "40:Bad network password from Bravo: not its certificate"));
  EXPECT_TRUE(has(a, "59:")) << "its mail refused";
  EXPECT_TRUE(has(a, "21:bad pw")) << "no reversal";
  EXPECT_FALSE(has(a, "18:") || has(a, "22:"));
  EXPECT_EQ(letters(mailbox_of(alpha_, "Ann"), "From Bob's host."), 0);
  EXPECT_EQ(letters(mailbox_of(bravo_, "Bob"), "For Bob only."), 0);
  std::string aide;
  ASSERT_EQ(0, run_kvnhost({"-C", alpha_, "list", "Aide"}, scratch_.path(), aide));
  EXPECT_NE(aide.find("not its certificate"), std::string::npos) << aide;

  call_with("bravo");
  EXPECT_EQ(count(netlog(alpha_), "40:Bad network password from Bravo: not its certificate"), 1);
  EXPECT_EQ(letters(mailbox_of(alpha_, "Ann"), "From Bob's host."), 1);
  EXPECT_EQ(letters(mailbox_of(bravo_, "Bob"), "For Bob only."), 1);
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
  // Alpha's line paced: the call still runs for seconds after Alpha has named its caller, where
  // unpaced a call with nothing to exchange may be over before the net log is next looked at.
  alpha_line_ = ",speed=2400,throttle";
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
}  // namespace kvn::e2e
