// The receiving end against a scripted sender: invitations, block sizes, repeats, bad blocks,
// cancel, refusals and what a failed receive leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "common/host.h"
#include "exchange/exchange.h"
#include "support/scripted_line.h"
#include "support/test_support.h"
#include "wire.h"
#include "support/the_call.h"

namespace kvn {
namespace {

using test::frame;
using test::peer_getc;
using test::peer_put;

constexpr int kWait = 6000;  // ms a scripted peer waits for one answer

// start() runs the receiving side as a child process and hands back its pid, and wait_exit() later
// gives the value its lambda returned. That is how these tests learn the receiver's result while
// they play the sender on line.b.
class ReceiveTest : public test::ScriptedPeerTest {
 protected:
  // Skips invitations until `want`; false when it does not come.
  bool await(int want) {
    // The receiver may repeat its invitation before the wanted byte comes, so up to four bytes are
    // read. `want` is compared first, which lets it be C or NAK itself. Any other byte, or the
    // negative value of a timeout or closed line, ends the wait at once.
    for (int i = 0; i < 4; ++i) {
      int c = peer_getc(line.b, kWait);
      if (c == want) return true;
      if (c != kCrcInvite && c != kNak) return false;
    }
    return false;
  }
  test::ScratchDir dir;
};

std::string blk(size_t n, char fill) { return std::string(n, fill); }

TEST_F(ReceiveTest, MixedBlockSizesAndARepeatedBlockArriveOnce) {
  pid_t pid = start([] { return rcv_block_file(test::the_call().xfer, "in.dat"); });
  ASSERT_TRUE(await(kCrcInvite));
  std::string b1 = test::pattern(1024, 1), b2 = test::pattern(128, 2), b3 = test::pattern(1024, 3);
  peer_put(line.b, frame(1, b1, true));
  EXPECT_EQ(kAck, peer_getc(line.b, kWait));
  peer_put(line.b, frame(1, b1, true));  // as if our ACK had been lost
  EXPECT_EQ(kAck, peer_getc(line.b, kWait));
  peer_put(line.b, frame(2, b2, true));
  EXPECT_EQ(kAck, peer_getc(line.b, kWait));
  peer_put(line.b, frame(3, b3, true));
  EXPECT_EQ(kAck, peer_getc(line.b, kWait));
  EXPECT_TRUE(test::transfer_ended(line.b, pid, kWait));
  EXPECT_EQ(b1 + b2 + b3, test::read_file("in.dat"));
}

TEST_F(ReceiveTest, SenderThatAnswersOnlyNakGetsChecksumAfterOneMoreInvitation) {
  pid_t pid = start([] { return rcv_block_file(test::the_call().xfer, "in.dat"); });
  EXPECT_EQ(kCrcInvite, peer_getc(line.b, kWait));
  EXPECT_EQ(kNak, peer_getc(line.b, 4000));
  std::string b1 = test::pattern(128, 4);
  peer_put(line.b, frame(1, b1, false));
  EXPECT_EQ(kAck, peer_getc(line.b, kWait));
  EXPECT_TRUE(test::transfer_ended(line.b, pid, kWait));
  EXPECT_EQ(b1, test::read_file("in.dat"));
}

TEST_F(ReceiveTest, BlockZeroFirstIsTakenForARepeatAndNotDelivered) {
  pid_t pid = start([] { return rcv_block_file(test::the_call().xfer, "in.dat"); });
  ASSERT_TRUE(await(kCrcInvite));
  peer_put(line.b, frame(0, blk(128, 'z'), true));
  EXPECT_EQ(kAck, peer_getc(line.b, kWait));
  peer_put(line.b, frame(1, blk(128, 'a'), true));
  EXPECT_EQ(kAck, peer_getc(line.b, kWait));
  EXPECT_TRUE(test::transfer_ended(line.b, pid, kWait));
  EXPECT_EQ(blk(128, 'a'), test::read_file("in.dat"));
}

// A header byte damaged into EOT, with the rest of the block right behind it, must not end the
// transfer as if it were complete. On a socket or a pipe the EOT's check does not wait: the rest
// is seen whether it came into the driver's buffer with the EOT or still waits in the descriptor
// (a good block and filler before it make the EOT the last byte of one read of the line's).
struct DamagedEotCase {
  const char* name;
  bool pipes;               // a pipe pair, else a socketpair
  bool behind_a_full_read;  // the rest waits in the descriptor
};

class DamagedEotTest : public ::testing::TestWithParam<DamagedEotCase> {
 protected:
  void SetUp() override { test::reset_transfer_state(); }
  test::ScratchDir dir;
};

TEST_P(DamagedEotTest, IsABadBlockNotTheEnd) {
  const DamagedEotCase& c = GetParam();
  int ours_in, ours_out, peer_in, peer_out;
  if (c.pipes) {
    int to_ours[2], from_ours[2];
    ASSERT_EQ(0, pipe(to_ours));
    ASSERT_EQ(0, pipe(from_ours));
    ours_in = to_ours[0], peer_out = to_ours[1], peer_in = from_ours[0], ours_out = from_ours[1];
  } else {
    test::LinePair l;
    ASSERT_GE(l.a, 0);
    ours_in = ours_out = l.a;
    peer_in = peer_out = l.b;
  }
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(peer_in);
    if (peer_out != peer_in) close(peer_out);
    test::reset_transfer_state();
    serial_attach_fds(0, ours_in, ours_out);
    set_console_stream(fopen("events.txt", "w"));
    _exit(rcv_block_file(test::the_call().xfer, "in.dat"));
  }
  close(ours_in);
  if (ours_out != ours_in) close(ours_out);
  ASSERT_EQ(kCrcInvite, peer_getc(peer_in, kWait));

  constexpr size_t kOneRead = 16384;  // what the line's waiting read takes at most
  std::string b1 = blk(1024, 'p'), b2 = blk(1024, 'q');
  std::string damaged = frame(2, b2, true);
  damaged[0] = static_cast<char>(kEot);
  if (c.behind_a_full_read) {
    std::string before = frame(1, b1, true);
    before += std::string(kOneRead - before.size() - 1, 'x');  // no block starts in it
    peer_put(peer_out, before + damaged);
    EXPECT_EQ(kAck, peer_getc(peer_in, kWait));
  } else {
    peer_put(peer_out, frame(1, b1, true));
    EXPECT_EQ(kAck, peer_getc(peer_in, kWait));
    peer_put(peer_out, damaged);
  }
  EXPECT_EQ(kNak, peer_getc(peer_in, kWait));
  peer_put(peer_out, frame(2, b2, true));
  EXPECT_EQ(kAck, peer_getc(peer_in, kWait));
  peer_put(peer_out, std::string(1, kEot));
  EXPECT_EQ(kAck, peer_getc(peer_in, kWait));
  EXPECT_EQ(1, test::wait_exit(pid));
  EXPECT_EQ(b1 + b2, test::read_file("in.dat"));
  close(peer_in);
  if (peer_out != peer_in) close(peer_out);
}

INSTANTIATE_TEST_SUITE_P(Lines, DamagedEotTest,
                         ::testing::Values(DamagedEotCase{"SocketpairRestInTheSameRead", false, false},
                                           DamagedEotCase{"SocketpairRestInTheDescriptor", false, true},
                                           DamagedEotCase{"PipesRestInTheSameRead", true, false},
                                           DamagedEotCase{"PipesRestInTheDescriptor", true, true}),
                         [](const ::testing::TestParamInfo<DamagedEotCase>& i) { return i.param.name; });

TEST_F(ReceiveTest, TenBadBlocksEndTheTransferAndHangUp) {
  pid_t pid = start([] { return rcv_block_file(test::the_call().xfer, "in.dat"); });
  ASSERT_TRUE(await(kCrcInvite));
  std::string bad = frame(1, blk(128, 'b'), true);
  bad.back() = static_cast<char>(bad.back() ^ 1);
  int naks = 0;
  for (int i = 0; i < 10; ++i) {
    peer_put(line.b, bad);
    if (peer_getc(line.b, kWait) == kNak) ++naks;
  }
  EXPECT_EQ(10, naks);
  EXPECT_TRUE(test::peer_sees_hangup(line.b, kWait));
  EXPECT_EQ(0, test::wait_exit(pid));
  EXPECT_EQ("", test::read_file("in.dat"));
}

TEST_F(ReceiveTest, CancelEndsWithoutAnswerAndHangsUp) {
  pid_t pid = start([] { return rcv_block_file(test::the_call().xfer, "in.dat"); });
  ASSERT_TRUE(await(kCrcInvite));
  peer_put(line.b, std::string(1, kCan));
  EXPECT_EQ(-1, peer_getc(line.b, kWait));  // end of file, no ACK or NAK before it
  EXPECT_EQ(0, test::wait_exit(pid));
}

TEST_F(ReceiveTest, RefusedBlockIsNotAcknowledgedAndTheSinkSeesTheEnd) {
  pid_t pid = start([] {
    int calls = 0, ends = 0;
    int r = readfile(test::the_call().xfer, [&](const uint8_t*, int length) {
      if (length < 0) return ++ends, 1;
      return ++calls == 2 ? -1 : 1;
    });
    return r == 0 && calls == 2 && ends == 1 ? 7 : 1;
  });
  ASSERT_TRUE(await(kCrcInvite));
  peer_put(line.b, frame(1, blk(128, 'a'), true));
  EXPECT_EQ(kAck, peer_getc(line.b, kWait));
  peer_put(line.b, frame(2, blk(128, 'b'), true));
  EXPECT_EQ(-1, peer_getc(line.b, kWait));
  EXPECT_EQ(7, test::wait_exit(pid));
}

TEST_F(ReceiveTest, AppendAddsToTheFileAndAFailureCutsItBack) {
  test::write_file("mail.dat", "old contents");
  pid_t pid = start([] { return rcv_block_append(test::the_call().xfer, "mail.dat"); });
  ASSERT_TRUE(await(kCrcInvite));
  peer_put(line.b, frame(1, blk(128, 'n'), true));
  EXPECT_EQ(kAck, peer_getc(line.b, kWait));
  close(line.b);  // the line drops in the middle of the batch
  line.b = -1;
  EXPECT_EQ(0, test::wait_exit(pid));
  EXPECT_EQ("old contents", test::read_file("mail.dat"));
}

TEST_F(ReceiveTest, AppendToAMissingFileCreatesIt) {
  pid_t pid = start([] { return rcv_block_append(test::the_call().xfer, "new.dat"); });
  ASSERT_TRUE(await(kCrcInvite));
  peer_put(line.b, frame(1, blk(128, 'n'), true));
  EXPECT_EQ(kAck, peer_getc(line.b, kWait));
  EXPECT_TRUE(test::transfer_ended(line.b, pid, kWait));
  EXPECT_EQ(blk(128, 'n'), test::read_file("new.dat"));
}

// With the reply flag the peer, which sent a command, is told by a reply transfer.
TEST_F(ReceiveTest, FileThatCannotBeOpenedIsRefusedWithSystemErrorAndLogged) {
  pid_t pid = start([] { return rcv_block_file(test::the_call().xfer, "no/such/dir/in.dat", [](bool opened) { receive_reply(test::the_call(), opened); }); });
  peer_put(line.b, "C");
  int c = peer_getc(line.b, kWait);
  ASSERT_EQ(kSoh, c);
  int number = 0;
  std::string data;
  ASSERT_TRUE(test::peer_read_frame(line.b, c, true, number, data));
  peer_put(line.b, std::string(1, kAck));
  EXPECT_EQ(1, number);
  EXPECT_EQ(std::string("\0System error\0", 14), data.substr(0, 14));
  EXPECT_EQ(kEot, peer_getc(line.b, kWait));
  peer_put(line.b, std::string(1, kAck));
  EXPECT_EQ(0, test::wait_exit(pid));
  EXPECT_NE(std::string::npos, test::read_file("events.txt").find("Failed to open no/such/dir/in.dat (2)"));
}

// The name comes from the peer: the console shows its control bytes escaped, never raw.
TEST_F(ReceiveTest, AFileNameThatCannotBeOpenedReachesTheConsoleEscaped) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, rcv_block_file(test::the_call().xfer, "no/such/dir/\x1b[2Jin.dat"));
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::string::npos, said.find('\x1b'));
  EXPECT_NE(std::string::npos, said.find("no/such/dir/\\x1b[2Jin.dat: 2: ")) << said;
}

TEST_F(ReceiveTest, DebugEntriesOnlyUnderTheXymodemFlag) {
  for (bool on : {false, true}) {
    test::LinePair l;
    pid_t pid = test::run_end(l.a, {l.b}, [on] {
      set_console_stream(fopen("events.txt", "w"));
      if (on) default_host().netconfig.debug = kDebugXymodem;
      return readfile(test::the_call().xfer, [](const uint8_t*, int) { return 1; });
    });
    close(l.a);
    EXPECT_EQ(kCrcInvite, peer_getc(l.b, kWait));
    peer_put(l.b, std::string(1, kEot));
    EXPECT_EQ(kAck, peer_getc(l.b, kWait));
    EXPECT_EQ(1, test::wait_exit(pid));
    close(l.b);
    std::string events = test::read_file("events.txt");
    EXPECT_EQ(on, events.find("trying crc mode") != std::string::npos) << events;
    EXPECT_EQ(on, events.find("readfile done, ret=1") != std::string::npos) << events;
    if (!on) {
      EXPECT_EQ("", events);
    }
  }
}

// A block whose frame is in the line whole is taken in one piece, one that trickles in part by part:
// the traces are the same either way, and so is what the sink gets.
TEST_F(ReceiveTest, ABlockTakenWholeAndOneThatTricklesInTraceAlike) {
  pid_t pid = start([] {
    set_console_stream(fopen("events.txt", "w"));
    default_host().netconfig.debug = kDebugXymodem;
    return rcv_block_file(test::the_call().xfer, "in.dat");
  });
  ASSERT_TRUE(await(kCrcInvite));
  std::string b1 = test::pattern(128, 5), b2 = test::pattern(128, 6);
  peer_put(line.b, frame(1, b1, true));
  EXPECT_EQ(kAck, peer_getc(line.b, kWait));
  std::string f2 = frame(2, b2, true);
  size_t from = 0;
  for (size_t cut : {size_t{2}, size_t{60}, f2.size() - 1, f2.size()}) {
    usleep(30000);
    peer_put(line.b, f2.substr(from, cut - from));
    from = cut;
  }
  EXPECT_EQ(kAck, peer_getc(line.b, kWait));
  EXPECT_TRUE(test::transfer_ended(line.b, pid, kWait));
  EXPECT_EQ(b1 + b2, test::read_file("in.dat"));
  // Each line of the console: date, time, then the trace's text.
  std::vector<std::string> texts;
  std::istringstream events(test::read_file("events.txt"));
  for (std::string l; std::getline(events, l);) {
    size_t colon = l.find(':');
    size_t text = colon == std::string::npos ? std::string::npos : l.find(' ', colon);
    if (text != std::string::npos) texts.push_back(l.substr(text + 1));
  }
  for (int n : {1, 2}) {
    const std::vector<std::string> steps = {"firstchar=1", "waiting for thisSector",
                                            "thisSector=" + std::to_string(n) + " waiting for thisComp",
                                            "thisComplement=" + std::to_string(255 - n),
                                            "waiting for a block 128 long", "waiting for crc 1", "waiting for crc 2"};
    auto at = std::search(texts.begin(), texts.end(), steps.begin(), steps.end());
    EXPECT_NE(texts.end(), at) << "block " << n << ":\n" << test::read_file("events.txt");
  }
}

// Block numbers as the receiver judges them: the sender sends the blocks of `numbers` one by one,
// each when the answer to the one before has come, then EOT; each block carries its own number as
// data. On the fake clock, so a transfer of 300 blocks costs nothing.
struct NumberCase {
  const char* what;
  std::vector<int> numbers;
  std::string answers;          // A = ACK, N = NAK, one per block
  std::vector<int> delivered;   // numbers of the blocks the sink got, in order
};

// Block numbers are one byte on the line, so the count wraps: count_up(1, 256) gives 256 entries
// ending in 254, 255, 0.
std::vector<int> count_up(int from, int to) {
  std::vector<int> v;
  for (int n = from; n <= to; ++n) v.push_back(n & 0xFF);
  return v;
}

// Appends the further lists from left to right. The first is taken by value, so a list such as
// to_256 can be used again unchanged.
template <typename... More>
std::vector<int> join(std::vector<int> a, const More&... more) {
  (a.insert(a.end(), more.begin(), more.end()), ...);
  return a;
}

TEST(ReceiveBlockNumbers, OnlyTheNextBlockIsDeliveredAndTheLastOneIsRepeated) {
  std::vector<int> to_256 = count_up(1, 256);  // ... 255, 0
  const NumberCase cases[] = {
      {"in order", {1, 2, 3}, "AAA", {1, 2, 3}},
      {"a repeat is acknowledged and not delivered twice", {1, 1, 2}, "AAA", {1, 2}},
      {"block 0 first is a repeat of the last one", {0, 1}, "AA", {1}},
      {"a block ahead of the next is refused", {1, 3, 2}, "ANA", {1, 2}},
      {"a block behind the last is refused", {1, 2, 3, 1, 4}, "AAANA", {1, 2, 3, 4}},
      {"255 is followed by 0", join(to_256, std::vector<int>{1}), std::string(257, 'A'),
       join(to_256, std::vector<int>{1})},
      {"after 255 block 1 is neither next nor last", join(count_up(1, 255), std::vector<int>{1, 0}),
       std::string(255, 'A') + "NA", join(count_up(1, 255), std::vector<int>{0})},
  };
  test::reset_transfer_state();
  fake_clock_enable(WallTime{2026, 1, 1, 12, 0, 0, 0});
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.what);
    serial_reset();
    test::ScriptedLine& line = test::attach_scripted_line();
    size_t next = 0, seen = 0;
    std::string answers;
    line.peer = [&](test::ScriptedLine& l, uint32_t now) {
      for (; seen < l.sent.size(); ++seen) {
        char b = l.sent[seen];
        bool invite = next == 0 && b == static_cast<char>(kCrcInvite);
        if (next > 0 && (b == static_cast<char>(kAck) || b == static_cast<char>(kNak))) {
          answers += b == static_cast<char>(kAck) ? 'A' : 'N';
        } else if (!invite) {
          continue;
        }
        if (next < c.numbers.size()) {
          int n = c.numbers[next++];
          l.send_at(now, test::frame(n, std::string(128, static_cast<char>(n)), true));
        } else if (next++ == c.numbers.size()) {
          l.send_at(now, std::string(1, static_cast<char>(kEot)));
        }
      }
    };
    std::vector<int> delivered;
    int result = readfile(test::the_call().xfer, [&](const uint8_t* data, int length) {
      if (length > 0) delivered.push_back(data[0]);
      return 1;
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(answers.substr(0, c.numbers.size()), c.answers);
    EXPECT_EQ(delivered, c.delivered);
  }
  serial_reset();
  fake_clock_disable();
}

}  // namespace
}  // namespace kvn
