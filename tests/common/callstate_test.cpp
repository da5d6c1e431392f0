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
