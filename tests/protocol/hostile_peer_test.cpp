// Hostile and broken callers against the answering side, in-process on the fake clock: a caller
// that never answers, sends endless garbage before or after the handshake, a block that never ends,
// blocks without end, a 100 KB identification, commands without NULs, or trickles one byte a second.
// Each call ends within the limits the protocol sets, the next caller is served, and descriptors
// and heap stay flat over 500 calls (protocol time is free here; tests/e2e has the real process).
#include <gtest/gtest.h>
#include <malloc.h>

#include <dirent.h>
#include <functional>
#include <memory>

#include "common/hostfiles.h"
#include "common/netlog.h"
#include "common/tables.h"
#include "common/timekeeping.h"
#include "networker/networker.h"
#include "protocol/answer.h"
#include "protocol/call_setup.h"
#include "protocol/wire_peer.h"
#include "serial/handshake.h"
#include "support/scripted_peer.h"
#include "tools/hostkit/hostkit.h"

namespace kvn::test {
namespace {

std::string id(const std::string& node_id, const std::string& name) {
  return node_id + std::string(1, '\0') + name + std::string(1, '\0');
}
std::string command(int code, const std::string& arg = "") {
  return std::string(1, static_cast<char>(code)) + arg + (arg.empty() ? "" : std::string(1, '\0'));
}

// Limits of the protocol, in tenths. The answering handshake: 0.7 s, the 120-s speed search, its
// last ACK wait and the modem reset after a failure. One transfer received: up to ten bad blocks,
// each allowed 180 s to begin, 3 + 45 + 6 s to be read and a 60-s drain.
constexpr uint32_t kHandshakeLimit = 7 + 1200 + 100 + 100;
constexpr uint32_t kTransferLimit = 10 + 10 * (1800 + 30 + 450 + 60 + 600);

// Bytes of `seed`'s pattern, `per_tenth` a tenth of a second from `from` on, for as long as the
// call lasts; `avoid` leaves out the block protocol's header bytes.
struct Garbage {
  uint32_t from = 0;
  size_t per_tenth = 100;
  uint32_t seed = 1;
  bool avoid_headers = false;
  uint32_t done_until = 0;
  void operator()(ScriptedLine& l, uint32_t now) {
    if (now < from) {
      l.wake_at(from);
      return;
    }
    if (done_until == 0) done_until = from;
    std::string chunk;
    for (; done_until <= now; ++done_until) {
      for (size_t i = 0; i < per_tenth; ++i) {
        seed = seed * 1103515245u + 12345u;
        char c = static_cast<char>(seed >> 16);
        if (avoid_headers && (c == 1 || c == 2 || c == 4 || c == 0x18)) c = 'g';
        chunk += c;
      }
    }
    if (!chunk.empty()) l.send_at(now, chunk);
    l.wake_at(done_until);
  }
};

// One byte of `pattern` a second, over and over, from `from` on.
struct Trickle {
  std::string pattern;
  uint32_t from = 0;
  size_t next = 0;
  void operator()(ScriptedLine& l, uint32_t now) {
    uint32_t due = from + static_cast<uint32_t>(next) * 10;
    if (now >= due) {
      l.send_at(now, std::string(1, pattern[next % pattern.size()]));
      ++next;
      due += 10;
    }
    l.wake_at(due);
  }
};

std::string valid_frame() {
  std::string data = id("1-555-0300", "Charlie");
  data.resize(128, '\x1a');
  uint16_t c = crc16(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  return std::string("\x01\x01\xfe", 3) + data + static_cast<char>(c >> 8) + static_cast<char>(c & 0xFF);
}

// A caller: what it does, and what its call may cost at most.
struct Hostile {
  const char* what;
  uint32_t limit;
  // Sets the peer of the line up; returns whatever must live as long as the call.
  std::function<std::shared_ptr<void>(ScriptedLine&)> play;
};

// The calling half of the handshake, then `after` for the rest of the call.
template <typename After>
std::shared_ptr<void> after_handshake(ScriptedLine& line, After after) {
  CallerScript s;
  s.handshake = true;
  s.hang_up_at_end = false;
  auto caller = std::make_shared<ScriptedCaller>(line, s);
  auto inner = line.peer;
  line.peer = [caller, inner, after](ScriptedLine& l, uint32_t now) mutable {
    inner(l, now);
    if (caller->finished()) after(l, now);
  };
  return caller;
}

std::shared_ptr<void> script(ScriptedLine& line, std::vector<std::string> transfers) {
  CallerScript s;
  s.handshake = true;
  s.transfers = std::move(transfers);
  return std::make_shared<ScriptedCaller>(line, s);
}

const std::vector<Hostile>& hostile_callers() {
  static const std::vector<Hostile> all = {
      {"never answers", kHandshakeLimit, [](ScriptedLine&) { return std::shared_ptr<void>(); }},
      {"endless garbage instead of the sync sequence", kHandshakeLimit,
       [](ScriptedLine& l) {
         l.peer = Garbage{};
         return std::shared_ptr<void>();
       }},
      {"a byte a second instead of the sync sequence", kHandshakeLimit,
       [](ScriptedLine& l) {
         l.peer = Trickle{"\xA5\xC3garbage"};
         return std::shared_ptr<void>();
       }},
      {"the sync sequence, then anything but ACK, a byte a second", kHandshakeLimit,
       [](ScriptedLine& l) {
         l.peer = Trickle{"\xA5\xC3\x96xyzxyzxyz"};
         return std::shared_ptr<void>();
       }},
      {"endless garbage after the handshake", kHandshakeLimit + kTransferLimit,
       [](ScriptedLine& l) { return after_handshake(l, Garbage{}); }},
      {"a block that never ends", kHandshakeLimit + kTransferLimit,
       [](ScriptedLine& l) {
         auto started = std::make_shared<bool>(false);
         Garbage rest;
         return after_handshake(l, [started, rest](ScriptedLine& line, uint32_t now) mutable {
           if (!*started && line.sent.find('C') != std::string::npos) {
             *started = true;
             line.send_at(now, "\x02\x01\xfe");
             rest.from = now + 1;
           }
           if (*started) rest(line, now);
         });
       }},
      {"blocks without end", kHandshakeLimit + kTransferLimit,
       [](ScriptedLine& l) {
         auto feeder = std::make_shared<ScriptedLine>();  // send_blocks' state lives in its peer
         send_blocks(*feeder, -1, 'b');
         auto blocks = feeder->peer;
         return after_handshake(l, [feeder, blocks](ScriptedLine& line, uint32_t now) mutable {
           blocks(line, now);
         });
       }},
      {"the identification a byte a second", kHandshakeLimit + kTransferLimit,
       [](ScriptedLine& l) {
         Trickle t{valid_frame()};
         auto started = std::make_shared<bool>(false);
         return after_handshake(l, [t, started](ScriptedLine& line, uint32_t now) mutable {
           if (!*started) {
             *started = true;
             t.from = now;
           }
           t(line, now);
         });
       }},
      {"a 100 KB identification", kHandshakeLimit + 2 * kTransferLimit,
       [](ScriptedLine& l) {
         return script(l, {std::string(50 * 1024, 'i') + '\0' + std::string(50 * 1024, 'n') + '\0',
                           command(NET_END)});
       }},
      {"an identification without NULs", kHandshakeLimit + kTransferLimit,
       [](ScriptedLine& l) { return script(l, {"1-555-0300Charlie"}); }},
      {"commands without NULs", kHandshakeLimit + 8 * kTransferLimit,
       [](ScriptedLine& l) {
         return script(l, {id("1-555-0300", "Charlie"), std::string("\xca") + std::string(900, 'p'),
                           std::string("\x05") + std::string(1023, 'r'), std::string("\x64\x31"),
                           std::string("\x03") + std::string(1023, 'f'), std::string(1, '\0')});
       }},
  };
  return all;
}

size_t open_descriptors() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

size_t heap_in_use() { return mallinfo2().uordblks; }

class HostilePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    HostOptions o;
    o.id = "1-555-0100";
    o.name = "Alpha";
    hostkit_init(dir.path(), o);
    NodeSettings n;
    n.expect_pw = "secret";
    hostkit_add_node(dir.path(), "1-555-0200", "Bravo", n);
    hostkit_add_node(dir.path(), "1-555-0300", "Charlie");
    fake_clock_enable(WallTime{2026, 1, 1, 12, 0, 0, 0});
    open_host(dir.path());
    console = fopen("/dev/null", "w");
    set_console_stream(console);
  }
  void TearDown() override {
    close_host();
    fake_clock_disable();
    set_console_stream(nullptr);
    fclose(console);
  }
  // A call answered as the wait for calls answers it; the tenths it took.
  uint32_t answer(ScriptedLine*& line) {
    serial_reset();
    line = &attach_scripted_line();
    uint32_t t0 = monotonic_tenths();
    Call call; if (answer_call(call)) answer_net_call(call);
    return monotonic_tenths() - t0;
  }
  uint32_t hostile_call(const Hostile& h) {
    ScriptedLine* line = nullptr;
    serial_reset();
    line = &attach_scripted_line();
    std::shared_ptr<void> keep = h.play(*line);
    uint32_t t0 = monotonic_tenths();
    Call call; if (answer_call(call)) answer_net_call(call);
    return monotonic_tenths() - t0;
  }
  // A caller that does everything right is served in full.
  void expect_good_call_served() {
    serial_reset();
    ScriptedLine& line = attach_scripted_line();
    CallerScript s;
    s.handshake = true;
    s.transfers = {id("1-555-0200", "Bravo"), command(NET_PASSWORD, "secret"), command(NET_YMODEM, "1"),
                   command(NET_END)};
    ScriptedCaller caller(line, s);
    Call call;
    ASSERT_TRUE(answer_call(call));
    answer_net_call(call);
    ASSERT_EQ(caller.received().size(), 2u);
    EXPECT_EQ(caller.received()[0].substr(0, 2), std::string("\x01\x00", 2));
    EXPECT_EQ(caller.received()[1].substr(0, 2), std::string("\x01\x00", 2));
    EXPECT_TRUE(line.hung_up);
  }

  ScratchDir dir;
  FILE* console = nullptr;
};

TEST_F(HostilePeer, EachHostileCallEndsWithinTheProtocolsLimitsAndTheNextCallerIsServed) {
  for (const Hostile& h : hostile_callers()) {
    SCOPED_TRACE(h.what);
    uint32_t spent = hostile_call(h);
    EXPECT_LE(spent, h.limit);
    expect_good_call_served();
  }
}

// One round through every hostile caller first (buffers and notices reach their size), then many
// 500 more: descriptors stay as they were, the heap grows by no more than a page or four.
TEST_F(HostilePeer, DescriptorsAndHeapStayFlatOver500Calls) {
  const auto& callers = hostile_callers();
  const size_t calls = 500;
  for (const Hostile& h : callers) hostile_call(h);
  size_t fds = open_descriptors();
  size_t heap = heap_in_use();
  uint32_t longest = 0;
  for (size_t i = 0; i < calls; ++i) {
    longest = std::max(longest, hostile_call(callers[i % callers.size()]));
    if (i % 10 == 9) expect_good_call_served();
  }
  EXPECT_EQ(open_descriptors(), fds);
  EXPECT_LE(heap_in_use(), heap + 16 * 1024) << "heap " << heap << " -> " << heap_in_use();
  EXPECT_LE(longest, kHandshakeLimit + 8 * kTransferLimit);
}

}  // namespace
}  // namespace kvn::test
