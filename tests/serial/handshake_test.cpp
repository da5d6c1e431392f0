// The link handshake: scripted byte streams on a socketpair for the exact matching rules, the
// nudges and the speed search.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "support/test_line.h"
#include "common/host.h"
#include "serial/handshake.h"
#include "serial/handshake_fixture.h"
#include "support/scripted_line.h"

namespace kvn::test {
namespace {

TEST_F(HandshakeTest, AnswerSyncNeedsTheWholeSequenceUnbroken) {
  const std::vector<uint8_t> S(kSyncBytes, kSyncBytes + 3);
  struct Case {
    const char* what;
    std::vector<uint8_t> stream;
    bool ok;
  };
  auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"plain", cat(S, {kAckByte}), true},
      {"after line noise", cat(cat({0x00, 0xFF, 0x0D}, S), {kAckByte}), true},
      {"corrupted, then whole again", cat(cat({0xA5, 0xC3, 0x00}, S), {kAckByte}), true},
      {"corrupted, then only the rest", {0xA5, 0xC3, 0x00, 0xC3, 0x96, kAckByte}, false},
      {"a repeated first byte is not tried again", {0xA5, 0xA5, 0xC3, 0x96, kAckByte}, false},
      {"other bytes before the ACK are dropped", cat(S, {'x', 0x0D, 0xA5, kAckByte}), true},
      {"no ACK", S, false},
  };
  use_fake_clock();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    serial_reset();
    attach_socketpair();
    peer_write(c.stream);
    EXPECT_EQ(c.ok, answer_sync(test::test_line(), 1));
    std::vector<uint8_t> reply = peer_read_available();
    bool replied = reply == std::vector<uint8_t>{0x5A, 0x3C, 0x69};
    EXPECT_EQ(c.ok || std::string(c.what) == "no ACK", replied);
    close(sv[1]);
  }
}

// A caller that completes the sync sequence and then sends anything but ACK every few seconds would
// hold the answering line for as long as it liked; the wait ends one ACK wait past the handshake's
// own limit (20 attempts of 5 s at start-up, the 120-s speed search). The peer gives up after
// 2000 s, so a wait without a limit shows as a long run, not a hang.
TEST_F(HandshakeTest, PeerWithholdingTheAckCannotHoldTheLine) {
  struct Case { const char* what; bool search; uint32_t limit; } cases[] = {
      {"start-up handshake", false, 20 * 50 + 110},
      {"speed search", true, 1200 + 110},
  };
  use_fake_clock();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    serial_reset();
    test::ScriptedLine& line = test::attach_scripted_line();
    line.send_at(15, std::string(reinterpret_cast<const char*>(kSyncBytes), 3));
    for (uint32_t t = 50; t < 20000; t += 50) line.send_at(t, "x");
    uint32_t t0 = monotonic_tenths();
    EXPECT_FALSE(c.search ? answer_speed_search(test::test_line(), default_host()) : answer_sync(test::test_line(), 20));
    EXPECT_LE(monotonic_tenths() - t0, c.limit);
    EXPECT_EQ(line.sent.substr(0, 3), "\x5a\x3c\x69");  // it did reply
  }
}

TEST_F(HandshakeTest, CallSyncAnswersTheReplyWithAckAndNudgesBetweenAttempts) {
  use_fake_clock();
  attach_socketpair();
  // Nothing comes back: 20 attempts of sync and nudges, then the line is hung up.
  uint32_t t0 = monotonic_tenths();
  EXPECT_FALSE(call_sync(test::test_line(), default_host()));
  std::vector<uint8_t> sent = peer_read_available();
  int syncs = 0, nudges = 0;
  for (size_t i = 0; i + 2 < sent.size(); ++i) {
    if (sent[i] == 0xA5 && sent[i + 1] == 0xC3 && sent[i + 2] == 0x96) ++syncs;
  }
  for (uint8_t b : sent) nudges += b == 0x0D;
  EXPECT_EQ(20, syncs);
  EXPECT_EQ(20 * 5, nudges);
  EXPECT_GE(monotonic_tenths() - t0, 20u * 50);
  EXPECT_EQ(0, com_carrier(test::test_line()));  // hung up
}

TEST_F(HandshakeTest, SpeedSearchGoesDownFromTheMaximumAndWrapsForTwoMinutes) {
  parse_netconfig(default_host(), "#modem-max-baud 2400\n");
  use_fake_clock();
  attach_socketpair();
  serial_on_speed(record_speed);
  speeds_seen.clear();
  uint32_t t0 = monotonic_tenths();
  EXPECT_FALSE(answer_speed_search(test::test_line(), default_host()));
  uint32_t spent = monotonic_tenths() - t0;
  ASSERT_GE(speeds_seen.size(), 7u);
  EXPECT_EQ((std::vector<long>{2400, 1200, 300, 2400, 1200, 300, 2400}),
            std::vector<long>(speeds_seen.begin(), speeds_seen.begin() + 7));
  EXPECT_GE(spent, 1200u);
  EXPECT_LE(spent, 1260u);
  close(sv[1]);
}

}  // namespace
}  // namespace kvn::test
