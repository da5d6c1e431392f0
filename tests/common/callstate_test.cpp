// The call state file: what the writer puts in comes back out, and a field can never break a line.
#include <gtest/gtest.h>

#include "common/callstate.h"

namespace kvn {
namespace {

TEST(CallState, RoundTripsAndKeepsEveryFieldOnItsLine) {
  CallState s;
  s.pid = 4242;
  s.started = "2026-12-24 14:05:09";
  s.now = "receiving mail from Bravo 40 %";
  s.now_when = "2026-12-24 14:06:00";
  NeighbourOutcome& b = s.node("1-555-0200");
  b.name = "Bra\tvo";  // a name with a tab, a reason with a line end
  b.when = "2026-12-24 14:00:00";
  b.direction = "to";
  b.outcome = "no-carrier";
  b.reason = "TLS with bravo failed:\ncertificate has expired";
  s.node("1-555-0300").outcome = "completed";
  std::string text = format_call_state(s);
  CallState back = parse_call_state(text + "future\tline\twith\tnew\tfields\n");
  EXPECT_EQ(back.pid, 4242);
  EXPECT_EQ(back.started, s.started);
  EXPECT_EQ(back.now, s.now);
  ASSERT_EQ(back.nodes.size(), 2u);
  EXPECT_EQ(back.nodes[0].name, "Bra vo");
  EXPECT_EQ(back.nodes[0].reason, "TLS with bravo failed: certificate has expired");
  EXPECT_EQ(back.nodes[0].outcome, "no-carrier");
  EXPECT_EQ(back.nodes[1].outcome, "completed");
  EXPECT_EQ(back.nodes[1].reason, "");
  // No networker: neither its line nor what it does.
  s.pid = 0;
  back = parse_call_state(format_call_state(s));
  EXPECT_EQ(back.pid, 0);
  EXPECT_EQ(back.now, "");
  EXPECT_EQ(back.nodes.size(), 2u);
}

// The running totals of what calls moved come back whole, also past 32 bits.
TEST(CallState, TotalsOfWhatCallsMovedRoundTrip) {
  CallState s;
  NeighbourTotals& t = s.totals_of("1-555-0200");
  t.bytes_sent = 5000000000ULL;
  t.bytes_received = 1;
  t.letters_sent = 2;
  t.letters_received = 3;
  t.room_sent = 4;
  t.room_received = 5;
  s.totals_of("1-555-0300").room_received = 7;
  EXPECT_EQ(&s.totals_of("1-555-0200"), &s.totals[0]);
  std::string text = format_call_state(s);
  EXPECT_NE(text.find("\nmoved\t1-555-0200\t5000000000\t1\t2\t3\t4\t5\n"), std::string::npos) << text;
  CallState back = parse_call_state(text);
  ASSERT_EQ(back.totals.size(), 2u);
  const NeighbourTotals& b = back.totals[0];
  EXPECT_EQ(b.id, "1-555-0200");
  EXPECT_EQ(b.bytes_sent, 5000000000ULL);
  EXPECT_EQ(b.bytes_received, 1u);
  EXPECT_EQ(b.letters_sent, 2u);
  EXPECT_EQ(b.letters_received, 3u);
  EXPECT_EQ(b.room_sent, 4u);
  EXPECT_EQ(b.room_received, 5u);
  EXPECT_EQ(back.totals[1].room_received, 7u);
  EXPECT_TRUE(back.nodes.empty());
}

TEST(CallState, ProgressSaysBytesShareAndRate) {
  TransferProgress p;
  p.bytes = 409600;
  p.total = 1024000;
  p.tenths = 100;
  EXPECT_EQ(progress_text(p), "409600 of 1024000 bytes (40 %), 40960 bytes/s");
  p.total = 0;
  EXPECT_EQ(progress_text(p), "409600 bytes, 40960 bytes/s");
  p.tenths = 0;
  EXPECT_EQ(progress_text(p), "409600 bytes, 0 bytes/s");
}

}  // namespace
}  // namespace kvn
