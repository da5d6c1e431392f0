// A host made by the host kit and loaded in-process as start-up loads it, with three rooms and two
// nodes: Chat (3) and Tech (4) shared with Peer (node 0, id "PeerNode-2"), Games (5) shared with
// nobody; Other (node 1) shares nothing.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/host.h"
#include "common/netlog.h"
#include "common/tables.h"
#include "common/timekeeping.h"
#include "msgbase/msgfile.h"
#include "msgbase/netformat.h"
#include "msgbase/store.h"
#include "common/nodes.h"
#include "protocol/wire_peer.h"
#include "rooms/rooms.h"
#include "rooms/vortex.h"
#include "tools/hostkit/hostkit.h"

namespace kvn::test {

constexpr int kChat = 3, kTech = 4, kGames = 5;
constexpr int kPeer = 0, kOther = 1;
constexpr const char* kPeerId = "PeerNode-2";

// A message as it travels.
struct Msg {
  std::string orig;  // empty: the O field is left out
  uint32_t src = 0;
  uint16_t date = 0, time = 0;
  std::string author = "Ann";
  std::string text = "Some words.";
};

inline std::vector<uint8_t> collected;
inline int collect(const uint8_t* data, size_t n) {
  collected.insert(collected.end(), data, data + n);
  return 1;
}

inline void fill(const Msg& m) {
  clear_message(default_host().msgbuf);
  copy_cstr(default_host().msgbuf.orig_id, sizeof default_host().msgbuf.orig_id, m.orig.c_str());
  copy_cstr(default_host().msgbuf.author, sizeof default_host().msgbuf.author, m.author.c_str());
  copy_cstr(default_host().msgbuf.text, sizeof default_host().msgbuf.text, m.text.c_str());
  copy_cstr(default_host().msgbuf.room, sizeof default_host().msgbuf.room, "Chat");
  default_host().msgbuf.srcId = m.src;
  default_host().msgbuf.date = m.date;
  default_host().msgbuf.time = m.time;
}

// The network form of some messages. A message without an origin is written by hand, since
// send_net_msg gives every message this node's id.
inline std::string net_bytes(const std::vector<Msg>& msgs) {
  collected.clear();
  std::string out;
  for (const Msg& m : msgs) {
    if (m.orig.empty()) {
      std::string a = "A" + m.author;
      std::string t = "M" + m.text;
      out.append(a.c_str(), a.size() + 1);
      out.append(t.c_str(), t.size() + 1);
      continue;
    }
    fill(m);
    collected.clear();
    send_net_msg(default_host(), default_host().msgbuf, collect);
    out.append(collected.begin(), collected.end());
  }
  return out;
}

inline int count_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

struct Stored {
  uint32_t number;
  std::string orig;
  uint32_t src;
  std::string text;
};

struct RoomsTest : ::testing::Test {
  ScratchDir scratch;
  std::string host;
  RoomWork work;  // the rooms received in the call under test

  void SetUp() override {
    host = scratch.file("host");
    HostOptions o;
    o.id = "1-555-0100";
    o.name = "Home";
    hostkit_init(host, o);
    for (const char* r : {"Chat", "Tech", "Games"}) hostkit_add_room(host, r);
    hostkit_add_node(host, kPeerId, "Peer");
    hostkit_add_node(host, "1-555-0300", "Other");
    hostkit_share(host, "Chat", kPeerId);
    hostkit_share(host, "Tech", kPeerId);
    open_host(host);
    load_node(default_host(), the_call().node, kPeer);
  }
  void TearDown() override {
    close_host();
    fake_clock_disable();
  }

  // A message stored in `room` as the host stores its own; returns its number.
  uint32_t store(int room, const Msg& m) {
    read_room(default_host(), room);
    fill(m);
    EXPECT_TRUE(msg_store(default_host(), cur_file(default_host()), default_host().msgbuf));
    msg_link(default_host(), cur_file(default_host()), default_host().msgbuf, nullptr, -1);
    return default_host().msgs.hdr.newest_msg();
  }
  uint32_t post(int room, const std::string& text) {
    Msg m;
    m.orig = "1-555-0100";
    m.text = text;
    return store(room, m);
  }

  // The messages of a room list, oldest first.
  std::vector<Stored> room_list(int room) {
    read_room(default_host(), room);
    std::vector<MsgLoc> list;
    for (int i = 0; i < room_msg_count(default_host()); ++i) {
      if (default_host().roombuf.msg(i).number != 0) list.push_back(default_host().roombuf.msg(i));
    }
    std::vector<Stored> out;
    for (MsgLoc at : list) {
      msg_find(cur_file(default_host()), default_host().msgbuf, at.number, at.sector);
      if (default_host().msgbuf.msgNo == at.number) out.push_back({at.number, default_host().msgbuf.orig_id, default_host().msgbuf.srcId, default_host().msgbuf.text});
    }
    return out;
  }

  void write_work_file(int room, const std::string& bytes) { write_file(room_work_file(default_host(), room), bytes); }
  // The merge of a work file just written, as the end of a call runs it from pending entry 0.
  void merge(int room, const std::string& bytes, uint32_t sent_upto = 0) {
    write_work_file(room, bytes);
    work.pending[0] = static_cast<uint16_t>(room);
    work.sent_upto[0] = sent_upto;
    merge_room(default_host(), the_call().node, work, 0);
  }
  std::vector<std::string> netlog() { return read_netlog("net/netlog.sys"); }
  uint32_t lastmess(int entry) { return the_call().node.rec.room_lastmess(entry); }
  uint32_t saved_lastmess(int node, int entry) { return hostkit_read_node(host, node).room_lastmess(entry); }
};

}  // namespace kvn::test
