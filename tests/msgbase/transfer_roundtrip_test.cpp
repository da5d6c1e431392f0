// Messages sent in the network form through a real block transfer and read back from the received
// file, padding and all.
#include <gtest/gtest.h>

#include "common/host.h"
#include "msgbase/msgfile.h"
#include "msgbase/netformat.h"
#include "support/test_support.h"
#include "transfer/wire.h"

namespace kvn {
namespace {

// Sends five generated messages through a block transfer and checks that the received file yields
// the same five and then ends. The content depends on i alone, so the reading side can call fill
// again to rebuild what was sent.
void fill(int i) {
  clear_message(default_host().msgbuf);
  snprintf(default_host().msgbuf.author, sizeof default_host().msgbuf.author, "Author %d", i);
  snprintf(default_host().msgbuf.room, sizeof default_host().msgbuf.room, "Chat");
  // Above 65535, so a number cut to 16 bits on the way would show up.
  default_host().msgbuf.srcId = 70000u + static_cast<uint32_t>(i);
  // Lengths run 5, 305, 605, 905, 1205, each with its own letter.
  std::string text(static_cast<size_t>(300 * i + 5), static_cast<char>('a' + i));
  copy_cstr(default_host().msgbuf.text, sizeof default_host().msgbuf.text, text.c_str());
}

TEST(NetFormatOverTheLine, BatchArrivesAsTheSameMessages) {
  test::ScratchDir dir;
  test::reset_transfer_state();
  default_host().cfg.set_node_id("1-555-0100");
  default_host().cfg.set_node_name("Home");
  auto run = test::run_transfer(
      [] {
        line_transfer().mode = 'Y';
        if (!send_start()) return 1;
        for (int i = 0; i < 5; ++i) {
          fill(i);
          send_net_msg(default_host(), default_host().msgbuf, transfer_sink(line_transfer()));
        }
        return send_finish() ? 0 : 1;
      },
      [] { return rcv_block_file("room.$$$"); });
  ASSERT_EQ(run.receiver_result, 1);
  ASSERT_EQ(run.sender_status, 0);
  NetFile f;
  ASSERT_TRUE(open_net_file(f, "room.$$$"));
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(read_net_msg(default_host(), f, default_host().msgbuf), 1) << i;
    // Copied out first, since fill(i) overwrites the msgbuf they were read into.
    std::string author = default_host().msgbuf.author, text = default_host().msgbuf.text;
    uint32_t src = default_host().msgbuf.srcId;
    fill(i);
    EXPECT_EQ(author, default_host().msgbuf.author);
    EXPECT_EQ(text, default_host().msgbuf.text);
    EXPECT_EQ(src, default_host().msgbuf.srcId);
  }
  // The padding behind the last message must read as the end, not as a sixth message.
  EXPECT_EQ(read_net_msg(default_host(), f, default_host().msgbuf), 0);
  close_net_file(f);
  serial_reset();
}

}  // namespace
}  // namespace kvn
