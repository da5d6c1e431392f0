// Sending shared rooms: what goes out of a room for a node, and the calling side's offers.
#include <gtest/gtest.h>

#include "common/host.h"
#include "rooms_fixture.h"
#include "support/the_call.h"

namespace kvn::test {
namespace {

using Log = std::vector<std::string>;

// The messages of the network form, as (origin, source, text).
std::vector<Stored> read_back(const std::string& bytes) {
  NetFile f;
  net_file_from_bytes(f, std::vector<uint8_t>(bytes.begin(), bytes.end()));
  std::vector<Stored> out;
  while (read_net_msg(default_host(), f, default_host().msgbuf)) out.push_back({0, default_host().msgbuf.orig_id, default_host().msgbuf.srcId, default_host().msgbuf.text});
  return out;
}

struct SendTest : RoomsTest {
  // The room's messages for node `node` above `lastmess`, as put_room_msgs writes them.
  std::vector<Stored> put(int room, uint32_t lastmess, uint32_t* through = nullptr) {
    the_call().node.rec.set_room_lastmess(0, lastmess);
    collected.clear();
    uint32_t t = put_room_msgs(default_host(), the_call().node.rec, room, 0, collect);
    if (through) *through = t;
    return read_back(std::string(collected.begin(), collected.end()));
  }
};

TEST_F(SendTest, SkipsWhatMayNotGoToTheNode) {
  Msg own{"1-555-0100", 0, 9000, 100, "Ann", "Ours."};
  Msg far{"1-555-0300", 7, 9000, 100, "Cy", "From a node further away."};
  Msg none{"", 0, 9000, 100, "Dee", "Local only."};
  Msg theirs{"peernode-2", 3, 9000, 100, "Eve", "Came from the node itself."};
  uint32_t gone = store(kChat, own);
  uint32_t first = store(kChat, own);
  store(kChat, far);
  store(kChat, none);
  store(kChat, theirs);
  uint32_t last = store(kChat, own);
  // The first message is overwritten as far as the header goes; one locator points at a sector
  // that holds no such message.
  default_host().msgs.hdr.set_oldest_msg(gone + 1);
  read_room(default_host(), kChat);
  int n = room_msg_count(default_host());
  MsgLoc stray{last + 1, static_cast<uint16_t>(default_host().roombuf.msg(n - 1).sector + 3)};
  room_add_msg(default_host(), stray.number, stray.sector);
  room_save(default_host());

  uint32_t through = 0;
  std::vector<Stored> sent = put(kChat, 0, &through);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].src, first);
  EXPECT_EQ(sent[0].orig, "1-555-0100");
  EXPECT_EQ(sent[1].orig, "1-555-0300");
  EXPECT_EQ(sent[1].src, 7u);
  EXPECT_EQ(sent[2].src, last);
  EXPECT_EQ(through, stray.number) << "the whole list was gone through";
  EXPECT_TRUE(has_line(netlog(), "40:Can't find msg " + std::to_string(stray.number) + " (" +
                                     std::to_string(stray.sector) + ")"));
  EXPECT_EQ(default_host().cur_room, kChat);

  sent = put(kChat, first + 1, &through);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].src, last);
}

TEST_F(SendTest, TheMailRoomIsNeverSent) {
  EXPECT_TRUE(put(1, 0).empty());
  EXPECT_TRUE(has_line(netlog(), "40:The Mail room is never sent as a room"));
}

// The calling side against a scripted peer.
struct OfferTest : RoomsTest {
  Log offer(const std::vector<PeerStep>& steps) {
    Peer p = start_peer(steps, scratch.file("peer.log"));
    {
      CaptureStdout capture(scratch.file("console.txt"));
      send_net_rooms(test::the_call(), default_host(), work);
    }
    return finish_peer(p);
  }
  void share(int entry, int room, uint16_t gen, uint32_t lastmess) {
    the_call().node.rec.set_room_gen(entry, gen);
    the_call().node.rec.set_room_number(entry, static_cast<uint16_t>(room));
    the_call().node.rec.set_room_lastmess(entry, lastmess);
  }
};

TEST_F(OfferTest, NothingSharedSendsNothingAndStillSavesTheNode) {
  for (int e = 0; e < kSharedRooms; ++e) the_call().node.rec.set_room_gen(e, 0);
  the_call().node.rec.set_last_call_day(4242);
  EXPECT_TRUE(offer({}).empty()) << "no command at all";
  EXPECT_EQ(hostkit_read_node(host, kPeer).last_call_day(), 4242);
}

TEST_F(OfferTest, EachEntryIsOfferedOrSkippedAsItStands) {
  uint32_t chat = post(kChat, "New in Chat.");
  uint32_t tech = post(kTech, "New in Tech.");
  uint32_t games = post(kGames, "New in Games.");
  uint16_t chat_gen = default_host().roomtab[kChat].gen();
  share(0, kChat, chat_gen, 0);                              // two-way: their message comes back
  share(1, kTech, default_host().roomtab[kTech].gen(), tech);               // nothing new
  share(2, kGames, static_cast<uint16_t>(default_host().roomtab[kGames].gen() + 7), 0);  // an older room
  share(3, 9, 1, 0);                                         // a slot with no room
  share(4, kTech, default_host().roomtab[kTech].gen(), 0);                  // one way only
  share(5, kChat, chat_gen, 0);                              // Chat again: now pending
  share(6, kGames, default_host().roomtab[kGames].gen(), 0);                // refused both ways
  std::string back = net_bytes({{kPeerId, 41, 9000, 10, "Pat", "From the peer."}});
  Log peer = offer({
      expect(1), expect_no_reply(), raw(back, false),          // Chat
      expect(0, "One way only"), expect(1), expect_no_reply(),  // Tech
      expect(0, "No such room"), expect(0, "Really not"),      // Games
  });
  ASSERT_EQ(peer.size(), 8u);
  EXPECT_EQ(peer[0], "8:Chat");
  EXPECT_EQ(peer[3], "8:Tech");
  EXPECT_EQ(peer[4], "5:Tech");
  EXPECT_EQ(peer[6], "8:Games");
  EXPECT_EQ(peer[7], "5:Games");

  Log log = netlog();
  EXPECT_TRUE(has_line(log, "40:Attempted to send a room with no name"));
  EXPECT_TRUE(has_line(log, "49:Room:Games Reason:Really not"));
  EXPECT_EQ(count_of(log, "48:Chat"), 1);
  EXPECT_EQ(count_of(log, "48:Tech"), 1);
  EXPECT_EQ(work.pending[0], kChat);
  EXPECT_EQ(work.sent_upto[0], chat);
  // Marks raised for the rooms dealt with, and saved.
  NodeRecord saved = hostkit_read_node(host, kPeer);
  EXPECT_EQ(saved.room_lastmess(0), default_host().roomtab[kChat].high());
  EXPECT_EQ(saved.room_lastmess(4), default_host().roomtab[kTech].high()) << "one way counts as dealt with";
  EXPECT_EQ(saved.room_lastmess(5), 0u);
  EXPECT_EQ(saved.room_lastmess(6), 0u);
  EXPECT_EQ(games, default_host().roomtab[kGames].high());
  // The peer's message waits in the work file until the call is over.
  EXPECT_TRUE(file_exists(room_work_file(default_host(), kChat)));
  merge_received_rooms(default_host(), the_call().node, work);
  std::vector<Stored> chat_list = room_list(kChat);
  ASSERT_EQ(chat_list.size(), 2u);
  EXPECT_EQ(chat_list[1].orig, kPeerId);
  EXPECT_EQ(chat_list[1].src, 41u);
  EXPECT_EQ(hostkit_read_node(host, kPeer).room_lastmess(0), chat_list[1].number);
}

}  // namespace
}  // namespace kvn::test
