// What a failed transfer says about itself: each way a receive or a send ends has its own
// LineResult, so a caller can tell a silent peer from a lost carrier or a cancel. On the scripted
// line and the fake clock, so the protocol's minutes cost nothing.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "common/host.h"
#include "support/scripted_line.h"
#include "support/test_support.h"
#include "transfer/result.h"
#include "wire.h"
#include "support/the_call.h"

namespace kvn {
namespace {

using Peer = std::function<void(test::ScriptedLine&, uint32_t)>;

// Answers each new invitation (C or NAK) with `reply`.
Peer on_invitation(std::function<void(test::ScriptedLine&, uint32_t)> reply) {
  // The returned std::function may be copied, and its lambda captures by value and is not mutable,
  // so the count lives behind a shared_ptr that every copy updates.
  auto seen = std::make_shared<size_t>(0);
  return [=](test::ScriptedLine& l, uint32_t now) {
    size_t n = 0;
    for (char c : l.sent) n += c == kCrcInvite || c == kNak;
    // Totals are compared, not single bytes: if two invitations appear between calls, n goes from
    // 1 to 3 and the peer still replies once.
    if (n == *seen) return;
    *seen = n;
    reply(l, now);
  };
}

// The base fixture enables the fake clock once per test, not once per case, so the loops below
// reset the port for themselves.
class ResultTest : public test::FakeClockTransferTest {
 protected:
  test::ScratchDir dir;
};

TEST_F(ResultTest, EachWayAReceiveEndsHasItsOwnResult) {
  struct Case {
    const char* what;
    std::function<void(test::ScriptedLine&)> script;
    std::function<int(const uint8_t*, int)> sink;
    LineStatus want;
  };
  // A positive return accepts the block, so in the cases that use this sink the failure has to
  // come from the line.
  auto take = [](const uint8_t*, int) { return 1; };
  const Case cases[] = {
      {"a peer that never sends", [](test::ScriptedLine&) {}, take, LineStatus::timed_out},
      {"a peer that cancels",
       [](test::ScriptedLine& l) {
         l.peer = on_invitation([](test::ScriptedLine& p, uint32_t now) { p.send_at(now, "\x18"); });
       },
       take, LineStatus::cancelled},
      {"a peer that goes",
       [](test::ScriptedLine& l) {
         l.peer = on_invitation([](test::ScriptedLine& p, uint32_t) { p.drop_carrier(); });
       },
       take, LineStatus::carrier_lost},
      {"a peer whose blocks are all damaged",
       [](test::ScriptedLine& l) {
         l.peer = on_invitation([](test::ScriptedLine& p, uint32_t now) {
           std::string bad = test::frame(1, std::string(128, 'b'), true);
           // Flipping the lowest bit of the last byte spoils the CRC's low half and leaves the
           // header and length intact, so the block arrives complete and fails on its check alone.
           // Each new NAK brings the same bad block again until the receiver gives up.
           bad.back() = static_cast<char>(bad.back() ^ 1);
           p.send_at(now, bad);
         });
       },
       take, LineStatus::too_many_errors},
      {"a block the sink refuses",
       [](test::ScriptedLine& l) {
         // The block is sound here. The sink refuses it by returning -1, and it returns 0 when
         // called with null data, so such a call is not what refuses.
         l.peer = on_invitation([](test::ScriptedLine& p, uint32_t now) {
           p.send_at(now, test::frame(1, std::string(128, 'r'), true));
         });
       },
       [](const uint8_t* data, int) { return data ? -1 : 0; }, LineStatus::refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The case before may have left its line hung up or without carrier, so the port is cleared
    // before a new line is attached.
    serial_reset();
    test::ScriptedLine& line = test::attach_scripted_line();
    c.script(line);
    LineResult r = readfile(test::the_call().xfer, c.sink);
    // The std::string on one side makes this a comparison of text, and a mismatch prints status
    // names.
    EXPECT_EQ(line_status_text(r.status), std::string(line_status_text(c.want)));
    EXPECT_FALSE(r);
    EXPECT_NE(std::string(r.reason), "");
    // readfile does not hang up by itself: the last test runs it on a separate Transfer without a
    // policy and the line stays up.
    EXPECT_TRUE(line.hung_up || !line.carrier());
  }
}

TEST_F(ResultTest, AFileThatCannotBeWrittenIsALocalError) {
  // On Linux /dev/full can be opened but writes to it fail with ENOSPC, while the second name
  // fails earlier, at the open, because its directory does not exist.
  for (const char* name : {"/dev/full", "no-such-dir/in.dat"}) {
    SCOPED_TRACE(name);
    serial_reset();
    test::ScriptedLine& line = test::attach_scripted_line();
    line.peer = on_invitation([](test::ScriptedLine& p, uint32_t now) {
      p.send_at(now, test::frame(1, std::string(128, 'w'), true));
    });
    LineResult r = rcv_block_file(test::the_call().xfer, name);
    EXPECT_EQ(line_status_text(r.status), std::string(line_status_text(LineStatus::local_error)));
  }
}

TEST_F(ResultTest, EachWayASendEndsHasItsOwnResult) {
  struct Case {
    const char* what;
    std::function<void(test::ScriptedLine&)> script;
    LineStatus want;
    // Null marks the cases where send_start has to succeed. If it fails there after all, the
    // comparison of its reason with null fails the test.
    const char* reason;
  };
  // Header, data and CRC make 133 bytes, so dividing the bytes sent by this counts whole sendings:
  // 265 bytes are still one, 266 are two.
  constexpr size_t kFrame = 3 + 128 + 2;
  const Case cases[] = {
      {"no invitation", [](test::ScriptedLine&) {}, LineStatus::timed_out, "Didn't Sync"},
      {"a cancel instead of an invitation", [](test::ScriptedLine& l) { l.send_at(0, "\x18"); },
       LineStatus::cancelled, "Didn't Sync"},
      {"ten stray bytes", [](test::ScriptedLine& l) { l.send_at(0, "xxxxxxxxxx"); },
       LineStatus::too_many_errors, "Didn't Sync"},
      {"no carrier", [](test::ScriptedLine& l) { l.drop_carrier(); }, LineStatus::carrier_lost,
       "No carrier"},
      {"every block answered with NAK",
       [](test::ScriptedLine& l) {
         // The invitation is already waiting, so the start succeeds and the failure falls on the
         // block.
         l.send_at(0, "C");
         auto answered = std::make_shared<size_t>(0);
         l.peer = [=](test::ScriptedLine& p, uint32_t now) {
           size_t sendings = p.sent.size() / kFrame;
           if (sendings > *answered) {
             *answered = sendings;
             p.send_at(now, "\x15");
           }
         };
       },
       LineStatus::too_many_errors, nullptr},
      {"a block answered with CAN",
       [](test::ScriptedLine& l) {
         l.send_at(0, "C");
         auto cancelled = std::make_shared<bool>(false);
         l.peer = [=](test::ScriptedLine& p, uint32_t now) {
           // Without the flag a CAN would go out on each later call too, since the sent bytes
           // never drop below one frame again.
           if (*cancelled || p.sent.size() < kFrame) return;
           *cancelled = true;
           p.send_at(now, "\x18");
         };
       },
       LineStatus::cancelled, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    serial_reset();
    // The cases share the_call(), and a failed start leaves its reason in that transfer, where
    // send_failure_reason reads it below.
    test::reset_call();
    test::ScriptedLine& line = test::attach_scripted_line();
    c.script(line);
    LineResult r = send_start(test::the_call().xfer);
    if (r) {
      std::string data(128, 'd');
      // The result is not looked at here, because send_finish has to report the failure that the
      // block ran into.
      send_bytes(test::the_call().xfer, reinterpret_cast<const uint8_t*>(data.data()), data.size());
      r = send_finish(test::the_call().xfer);
    } else {
      EXPECT_STREQ(r.reason, c.reason);
      EXPECT_STREQ(send_failure_reason(test::the_call().xfer), c.reason);
    }
    EXPECT_EQ(line_status_text(r.status), std::string(line_status_text(c.want)));
    EXPECT_FALSE(r);
  }
}

TEST_F(ResultTest, AWholeReceiveIsOk) {
  test::ScriptedLine& line = test::attach_scripted_line();
  test::send_blocks(line, 2, 'k');
  size_t got = 0;
  LineResult r = readfile(test::the_call().xfer, [&](const uint8_t* data, int length) {
    // The sink can also be called with null data, and the length of such a call must not be
    // counted.
    if (data) got += static_cast<size_t>(length);
    return 1;
  });
  EXPECT_TRUE(r);
  EXPECT_EQ(r.status, LineStatus::ok);
  // Two blocks of 1024 bytes each.
  EXPECT_EQ(got, 2048u);
}

// A transfer neither hangs the line up nor logs a failure: it tells its owner where the failure
// showed and what it was, at the moment it showed. Without an owner's policy the line stays up.
TEST_F(ResultTest, AFailureIsToldToTheOwnerAndTheLineStaysItsToHandle) {
  struct Told {
    LineStage stage;
    LineStatus status;
  };
  // The callback captures nothing and can reach this vector only because it is static. It
  // therefore outlives each pass and is cleared at the start of the next.
  static std::vector<Told> told;
  LineFailed record = [](Transfer&, LineStage stage, const LineResult& why) { told.push_back({stage, why.status}); };
  for (bool with_policy : {false, true}) {
    SCOPED_TRACE(with_policy ? "with a policy" : "without one");
    told.clear();
    serial_reset();
    // A transfer of its own, apart from the_call(), so on_failure is the one policy under test.
    Transfer t(default_host());
    t.on_failure = with_policy ? record : nullptr;
    test::ScriptedLine& line = test::attach_scripted_line();
    LineResult r = readfile(t, [](const uint8_t*, int) { return 1; });
    EXPECT_EQ(r.status, LineStatus::timed_out);
    r = send_start(t);  // the silent peer never invites
    EXPECT_EQ(r.status, LineStatus::timed_out);
    // No send was started, yet finishing repeats the start's status and tells the owner again,
    // which makes the third entry below.
    EXPECT_EQ(send_finish(t).status, LineStatus::timed_out);
    EXPECT_FALSE(line.hung_up);
    EXPECT_TRUE(line.carrier());
    if (with_policy) {
      // An ASSERT, because the lines after it index the vector and must not run if it is shorter.
      ASSERT_EQ(told.size(), 3u);
      EXPECT_EQ(told[0].stage, LineStage::receive);
      EXPECT_EQ(told[1].stage, LineStage::send_start);
      EXPECT_EQ(told[2].stage, LineStage::send_end);
      for (const Told& x : told) EXPECT_EQ(x.status, LineStatus::timed_out);
    } else {
      EXPECT_TRUE(told.empty());
    }
  }
}

}  // namespace
}  // namespace kvn
