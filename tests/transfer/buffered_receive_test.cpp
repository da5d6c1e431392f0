// The file receivers hold acknowledged blocks back and write them in large pieces: the whole file
// must be in it at the moment the EOT is acknowledged, an EOT whose file cannot be completed is not
// acknowledged, and a receipt that fails keeps nothing under its name.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <memory>

#include "files/receipt.h"
#include "platform/platform.h"
#include "support/scripted_line.h"
#include "support/test_support.h"
#include "wire.h"
#include "support/the_call.h"

namespace kvn {
namespace {

size_t acks_in(const std::string& sent) { return test::count_of(sent, kAck); }

class BufferedReceiveTest : public test::FakeClockTransferTest {
 protected:
  test::ScratchDir dir;
};

struct WholeCase {
  const char* name;
  bool append;
  long blocks;  // 1K blocks: several write pieces, and a last piece that is not full
};

class WholeAtTheEotTest : public BufferedReceiveTest, public ::testing::WithParamInterface<WholeCase> {};

// The file is read the moment our end writes the EOT's ACK to the line, before the receive has
// returned or closed it.
TEST_P(WholeAtTheEotTest, FileHoldsEveryBlockWhenTheEotIsAcknowledged) {
  const WholeCase& c = GetParam();
  std::string before = c.append ? "earlier batch" : "";
  if (c.append) test::write_file("in.dat", before);
  test::ScriptedLine& line = test::attach_scripted_line();
  test::send_blocks(line, c.blocks, 'k');
  std::string at_eot_ack;
  bool seen = false;
  auto sender = line.peer;
  line.peer = [&, sender](test::ScriptedLine& l, uint32_t now) {
    sender(l, now);
    if (!seen && acks_in(l.sent) == static_cast<size_t>(c.blocks) + 1) {
      seen = true;
      at_eot_ack = test::read_file("in.dat");
    }
  };
  LineResult r = c.append ? rcv_block_append(test::the_call().xfer, "in.dat") : rcv_block_file(test::the_call().xfer, "in.dat");
  ASSERT_TRUE(r) << r.reason;
  ASSERT_TRUE(seen);
  std::string whole = before + std::string(static_cast<size_t>(c.blocks) * 1024, 'k');
  EXPECT_EQ(whole.size(), at_eot_ack.size());
  EXPECT_TRUE(at_eot_ack == whole);
  EXPECT_TRUE(test::read_file("in.dat") == whole);
}

INSTANTIATE_TEST_SUITE_P(Receivers, WholeAtTheEotTest,
                         ::testing::Values(WholeCase{"one_block", false, 1}, WholeCase{"several_pieces", false, 150},
                                           WholeCase{"appended_several_pieces", true, 150}),
                         [](const ::testing::TestParamInfo<WholeCase>& info) { return std::string(info.param.name); });

// A receipt into a work file cut off after more than one piece was written: nothing is left
// under the final name, nor the work directory.
TEST_F(BufferedReceiveTest, ReceiptCutOffKeepsNothingUnderItsName) {
  ASSERT_TRUE(make_private_directory("net"));
  test::ScriptedLine& line = test::attach_scripted_line();
  test::send_blocks(line, 200, 'p');
  auto sender = line.peer;
  line.peer = [sender](test::ScriptedLine& l, uint32_t now) {
    if (acks_in(l.sent) >= 130) {
      l.drop_carrier();
      return;
    }
    sender(l, now);
  };
  EXPECT_EQ(0, receive_whole(test::the_call(), "net", "wanted.zip", nullptr));
  EXPECT_FALSE(file_exists("net/wanted.zip"));
  std::vector<std::string> left;
  ASSERT_TRUE(list_directory("net", left));
  EXPECT_TRUE(left.empty()) << left.front();
}

class BufferedReceivePeerTest : public test::ScriptedPeerTest {
 protected:
  test::ScratchDir dir;
};

// The file may grow to 2 KB only: the first block is written when it comes, the rest are held and
// acknowledged, and the EOT then finds the file cannot take them. It is not acknowledged, the line
// is hung up and the transfer is a local error.
TEST_F(BufferedReceivePeerTest, EotIsNotAcknowledgedWhenTheHeldBlocksCannotBeWritten) {
  pid_t pid = start([] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit small{2048, 2048};
    setrlimit(RLIMIT_FSIZE, &small);
    LineResult r = rcv_block_file(test::the_call().xfer, "in.dat");
    return r.status == LineStatus::local_error ? 7 : 1;
  });
  int c = test::peer_getc(line.b, 6000);
  ASSERT_EQ(kCrcInvite, c);
  for (int n = 1; n <= 4; ++n) {
    test::peer_put(line.b, test::frame(n, std::string(1024, static_cast<char>('a' + n)), true));
    ASSERT_EQ(kAck, test::peer_getc(line.b, 6000)) << "block " << n;
  }
  test::peer_put(line.b, std::string(1, kEot));
  std::string after_eot;
  for (int b; (b = test::peer_getc(line.b, 6000)) != -1;) after_eot += static_cast<char>(b);
  EXPECT_EQ(0u, acks_in(after_eot));
  EXPECT_EQ(7, test::wait_exit(pid));
}

}  // namespace
}  // namespace kvn
