// Peers that trickle bytes into the waits after a failure: a drain ends after its overall limit,
// then the transfer goes on as the protocol says. On the fake clock, so minutes cost nothing.
#include <gtest/gtest.h>

#include "support/scripted_line.h"
#include "support/test_support.h"
#include "wire.h"
#include "support/the_call.h"

namespace kvn {
namespace {

// One byte every two seconds from `from` on, for 2000 s: a drain without a limit would run that long.
void trickle(test::ScriptedLine& line, uint32_t from) {
  for (uint32_t t = from; t < 20000; t += 20) line.send_at(t, "x");
}

uint32_t when_sent(const test::ScriptedLine& line, uint8_t byte, size_t after = 0) {
  size_t at = line.sent.find(static_cast<char>(byte), after);
  return at == std::string::npos ? UINT32_MAX : line.sent_when[at];
}

class TrickleTest : public test::FakeClockTransferTest {
 protected:
};

TEST_F(TrickleTest, DrainAfterABadBlockEndsAfterAMinuteWithNak) {
  test::ScriptedLine& line = test::attach_scripted_line();
  bool started = false;
  line.peer = [&](test::ScriptedLine& l, uint32_t now) {
    if (started || l.sent.find('C') == std::string::npos) return;
    started = true;
    std::string bad = test::frame(1, std::string(128, 'b'), true);
    bad.back() = static_cast<char>(bad.back() ^ 1);
    l.send_at(now, bad);
    trickle(l, now + 10);
  };
  EXPECT_EQ(0, readfile(test::the_call().xfer, [](const uint8_t*, int) { return 1; }));
  uint32_t nak = when_sent(line, kNak);
  ASSERT_NE(nak, UINT32_MAX);
  EXPECT_LE(nak, 10u + 30u + 600u + 30u);  // invitation, block, the drain's limit, one read
  EXPECT_GE(nak, 600u);
}

TEST_F(TrickleTest, DrainAfterAFailedSendEndsAfterAMinute) {
  test::ScriptedLine& line = test::attach_scripted_line();
  line.send_at(0, "C");
  constexpr size_t kFrame = 3 + 128 + 2;
  size_t answered = 0;
  line.peer = [&](test::ScriptedLine& l, uint32_t now) {
    // Every sending of the block is answered with a byte that is neither ACK nor NAK; after the
    // tenth the sender gives up, and what keeps coming is drained.
    size_t sendings = l.sent.size() / kFrame;
    if (sendings > answered) {
      answered = sendings;
      l.send_at(now, "?");
      if (sendings == 10) trickle(l, now + 10);
    }
  };
  ASSERT_EQ(1, send_start(test::the_call().xfer));
  std::string block(128, 'd');
  EXPECT_EQ(0, send_bytes(test::the_call().xfer, reinterpret_cast<const uint8_t*>(block.data()), block.size()));
  EXPECT_EQ(10u, answered);
  uint32_t failed = monotonic_tenths();
  EXPECT_EQ(0, send_finish(test::the_call().xfer));
  EXPECT_LE(monotonic_tenths() - failed, 600u + 20u);
  EXPECT_TRUE(line.hung_up);
}

}  // namespace
}  // namespace kvn
