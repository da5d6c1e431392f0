// Receiving shared rooms: the answering side's room commands, the work files, and the merge after
// the call with every outcome.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "common/host.h"
#include "msgbase/verify.h"
#include "protocol/answer.h"
#include "exchange/command.h"
#include "rooms_fixture.h"
#include "support/the_call.h"

namespace kvn::test {
namespace {

using Log = std::vector<std::string>;

Msg from_peer(uint32_t src, const std::string& text) {
  return Msg{kPeerId, src, 9000, static_cast<uint16_t>(100 + src), "Pat", text};
}

struct AnswerTest : RoomsTest {
  // The peer calls us and runs `steps` after its identification.
  Log answer(std::vector<PeerStep> steps) {
    steps.insert(steps.begin(), id_message(kPeerId, "Peer"));
    Peer p = start_peer(steps, scratch.file("peer.log"));
    {
      CaptureStdout capture(scratch.file("console.txt"));
      answer_net_call(call);
    }
    return finish_peer(p);
  }
  Call& call = test::the_call();
};

TEST_F(AnswerTest, RoomsThatAreNotOursOrNotSharedAreRefused) {
  // Games is shared with the peer, but under the generation of a room since deleted.
  the_call().node.rec.set_room_gen(2, static_cast<uint16_t>(default_host().roomtab[kGames].gen() - 1));
  the_call().node.rec.set_room_number(2, kGames);
  save_node(default_host(), the_call().node, kPeer);
  Log peer = answer({
      cmd(NET_ROOM, std::string(20, 'R')),
      cmd(NET_ROOM),
      cmd(NET_ROOM, "Nowhere"),
      cmd(NET_ROOM, "../../Chat"),
      cmd(NET_ROOM_SWAP, "Games", false),
      cmd(NET_ROOM, "Lobby"),
      cmd_no_reply(NET_END),
  });
  ASSERT_EQ(peer.size(), 8u);
  EXPECT_EQ(peer[1], "0:Invalid room name");
  EXPECT_EQ(peer[2], "0:Invalid room name");
  EXPECT_EQ(peer[3], "0:Unknown room");
  EXPECT_EQ(peer[4], "0:Unknown room");
  EXPECT_EQ(peer[5], "0:Not shared with you");
  EXPECT_EQ(peer[6], "0:Not shared with you");
  Log log = netlog();
  EXPECT_TRUE(has_line(log, "40:Got invalid room name (" + std::string(20, 'R') + ")"));
  EXPECT_TRUE(has_line(log, "40:Got null room name"));
  EXPECT_TRUE(has_line(log, "52:Nowhere"));
  EXPECT_TRUE(has_line(log, "52:../../Chat"));
  EXPECT_TRUE(has_line(log, "53:Games"));
  EXPECT_TRUE(has_line(log, "53:Lobby"));
  for (int r : {kChat, kTech, kGames}) EXPECT_FALSE(file_exists(room_work_file(default_host(), r)));
}

TEST_F(AnswerTest, RoomsByOtherCaseOrAUniquePartAreTakenAndMergedAtTheEnd) {
  uint32_t ours = post(kTech, "Ours, for the peer.");
  std::string chat = net_bytes({from_peer(5, "Into Chat.")});
  std::string tech = net_bytes({from_peer(6, "Into Tech.")});
  Log peer = answer({
      cmd(NET_ROOM, "cHaT"), raw(chat, false),
      cmd(NET_ROOM_SWAP, "ec", false), raw(tech, false), expect_no_reply(),
      cmd_no_reply(NET_END),
  });
  ASSERT_EQ(peer.size(), 7u);
  EXPECT_EQ(peer[1], "1:");
  EXPECT_EQ(peer[3], "1:");
  Log log = netlog();
  auto at = [&](const std::string& line) {
    return std::find(log.begin(), log.end(), line) - log.begin();
  };
  EXPECT_LT(at("62:Chat"), at("62:Tech")) << "merged in the order they came";
  EXPECT_LT(at("17:"), at("62:Chat")) << "after the call";
  EXPECT_EQ(call.rooms.pending[0], 0);
  EXPECT_FALSE(file_exists(room_work_file(default_host(), kChat)));
  ASSERT_EQ(room_list(kChat).size(), 1u);
  EXPECT_EQ(room_list(kChat)[0].text, "Into Chat.");
  std::vector<Stored> t = room_list(kTech);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[1].src, 6u);
  NodeRecord saved = hostkit_read_node(host, kPeer);
  EXPECT_EQ(saved.room_lastmess(1), t[1].number) << "our own went back to the peer";
  EXPECT_EQ(saved.room_lastmess(0), room_list(kChat)[0].number);
  EXPECT_GT(t[1].number, ours);
}

TEST_F(AnswerTest, AFailedReceiveLeavesNothingPending) {
  Log peer = answer({cmd(NET_ROOM, "Chat")});  // and the line drops before the messages
  EXPECT_EQ(peer[1], "1:");
  EXPECT_TRUE(has_line(netlog(), "47:"));
  for (uint16_t r : call.rooms.pending) EXPECT_EQ(r, 0);
  EXPECT_FALSE(file_exists(room_work_file(default_host(), kChat)));
  EXPECT_TRUE(room_list(kChat).empty());
}

// ---- merge outcomes -------------------------------------------------------------------------------

struct MergeTest : RoomsTest {
  void SetUp() override {
    fake_clock_enable(WallTime{2026, 6, 15, 12, 0, 0, 0});
    RoomsTest::SetUp();
  }
  bool ends_with_63(const std::string& room) { return netlog().back() == "63:" + room; }
};

TEST_F(MergeTest, StoresNewMessagesDropsDuplicatesAndRaisesTheMark) {
  std::string batch = net_bytes({from_peer(1, "One."), from_peer(2, "Two.")});
  merge(kChat, batch);
  std::vector<Stored> list = room_list(kChat);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].orig, kPeerId);
  EXPECT_EQ(list[1].src, 2u);
  EXPECT_EQ(saved_lastmess(kPeer, 0), list[1].number);
  EXPECT_FALSE(file_exists(room_work_file(default_host(), kChat)));
  EXPECT_EQ(work.pending[0], 0);
  EXPECT_TRUE(ends_with_63("Chat"));

  // Only duplicates: nothing stored, the count logged (and posted to the Aide room).
  the_call().node.rec.set_room_lastmess(0, 0);
  merge(kChat, batch, list[1].number);
  EXPECT_EQ(room_list(kChat).size(), 2u);
  EXPECT_TRUE(has_line(netlog(), "40:2 vortex msgs in Chat"));
  EXPECT_EQ(saved_lastmess(kPeer, 0), list[1].number) << "what was sent counts as dealt with";
  EXPECT_TRUE(ends_with_63("Chat"));

  // Filler only.
  the_call().node.rec.set_room_lastmess(0, 0);
  merge(kChat, std::string(128, '\x1a'), list[1].number);
  EXPECT_EQ(room_list(kChat).size(), 2u);
  EXPECT_EQ(saved_lastmess(kPeer, 0), list[1].number);
}

// A run killed after it had stored one of three received messages: the next start merges the work
// file it left, and the duplicate table keeps the first from being stored twice.
TEST_F(MergeTest, WorkFileLeftByADeadRunIsMergedAtTheNextStart) {
  merge(kChat, net_bytes({from_peer(1, "One.")}));
  ASSERT_EQ(room_list(kChat).size(), 1u);
  uint32_t mark = saved_lastmess(kPeer, 0);
  write_file(room_work_file(default_host(), kChat),
             net_bytes({from_peer(1, "One."), from_peer(2, "Two."), from_peer(3, "Three.")}));
  merge_left_rooms(default_host());
  std::vector<Stored> list = room_list(kChat);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].src, 2u);
  EXPECT_EQ(list[2].src, 3u);
  EXPECT_FALSE(file_exists(room_work_file(default_host(), kChat)));
  EXPECT_EQ(saved_lastmess(kPeer, 0), mark);  // whose the messages were is not known any more
  EXPECT_TRUE(has_line(netlog(), "40:1 vortex msgs in Chat"));
}

// Root writes a read-only file all the same: run as root, the attack goes to a child that is a
// plain user, with the scratch directory open to it and then `stage` done. Returns what `body`
// returns.
int as_plain_user(const std::string& dir, const std::function<void()>& stage,
                  const std::function<int()>& body) {
  if (geteuid() != 0) {
    stage();
    return body();
  }
  namespace fs = std::filesystem;
  constexpr uid_t kNobody = 65534;
  auto open_up = [](const fs::path& p) {
    std::error_code ec;
    fs::permissions(p, fs::perms::all, fs::perm_options::add, ec);
  };
  open_up(dir);
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_symlink()) open_up(e.path());
  }
  stage();
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(99);
    _exit(body());
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 98;
  return WEXITSTATUS(status);
}

// The attack: a duplicate table that cannot be written. Before, with krvnvtx.sys read-only every
// save was retried for 15 s and then dropped without a word, and after a restart the same relayed
// message, offered again by another neighbour, was stored a second time.
TEST_F(MergeTest, ReadOnlyDuplicateTableStillKeepsARelayedMessageFromBeingStoredTwice) {
  auto read_only = [] { ASSERT_EQ(chmod(kVortexFile, 0444), 0); };
  int fault = as_plain_user(scratch.path(), read_only, [this] {
    if (access(kVortexFile, W_OK) == 0) return 10;
    Msg relayed = from_peer(1, "Relayed.");
    relayed.orig = "1-555-0300";  // written on a third node
    merge(kChat, net_bytes({relayed}));
    if (room_list(kChat).size() != 1) return 11;
    vtx_save(default_host(), -1);  // the exit, and the next start
    vtx_load(default_host());
    the_call().node.rec.set_room_lastmess(0, 0);
    merge(kChat, net_bytes({relayed}));
    if (room_list(kChat).size() != 1) return 1;  // stored a second time
    if (!has_line(netlog(), "40:1 vortex msgs in Chat")) return 2;
    for (const auto& line : netlog()) {
      if (line.find("Can't save") != std::string::npos) return 3;
    }
    return 0;
  });
  EXPECT_EQ(fault, 0) << "10: the file stayed writable; 11: the first merge; 1: stored twice; "
                         "2: no vortex line; 3: a failed save reported";
}

// A duplicate table that no save can reach (here a directory stands in its place, as it would for
// a full disk): the failure is in the net log and on the console, once while it lasts, the marks
// stay in memory, and the first save that goes through afterwards carries every one of them.
TEST_F(MergeTest, FailedDuplicateTableSaveIsReportedAndItsMarksAreKept) {
  ASSERT_TRUE(remove_file(kVortexFile));
  ASSERT_EQ(mkdir(kVortexFile, 0755), 0);
  Msg one = from_peer(1, "One."), two = from_peer(2, "Two.");
  one.orig = two.orig = "1-555-0300";
  testing::internal::CaptureStderr();
  merge(kChat, net_bytes({one, two}));
  std::string console = testing::internal::GetCapturedStderr();
  EXPECT_NE(console.find("Can't save krvnvtx.sys (21: Is a directory)"), std::string::npos) << console;
  std::vector<std::string> log = netlog();
  EXPECT_EQ(std::count(log.begin(), log.end(), "40:Can't save krvnvtx.sys (21): marks kept for the next save"), 1);
  the_call().node.rec.set_room_lastmess(0, 0);
  merge(kChat, net_bytes({one, two}));  // the same run: the marks in memory hold
  EXPECT_EQ(room_list(kChat).size(), 2u);

  ASSERT_EQ(rmdir(kVortexFile), 0);
  Msg three = from_peer(3, "Three.");
  three.orig = "1-555-0300";
  merge(kChat, net_bytes({three}));
  EXPECT_TRUE(has_line(netlog(), "40:krvnvtx.sys saved again"));
  vtx_save(default_host(), -1);
  vtx_load(default_host());
  the_call().node.rec.set_room_lastmess(0, 0);
  merge(kChat, net_bytes({one, two, three}));
  EXPECT_EQ(room_list(kChat).size(), 3u);
}

TEST_F(MergeTest, EveryOtherOutcomeFreesTheEntryAndEndsWith63) {
  // Rooms 0 to 2 are never shared.
  write_work_file(2, net_bytes({from_peer(1, "Into Aide?")}));
  work.pending[3] = 2;
  merge_room(default_host(), the_call().node, work, 3);
  EXPECT_TRUE(has_line(netlog(), "40:Barf! room_num <= AIDE!"));
  EXPECT_EQ(work.pending[3], 0);
  EXPECT_TRUE(ends_with_63("Aide"));

  // No work file.
  work.pending[0] = kChat;
  merge_room(default_host(), the_call().node, work, 0);
  EXPECT_TRUE(has_line(netlog(), "33:" + room_work_file(default_host(), kChat)));
  EXPECT_EQ(work.pending[0], 0);
  EXPECT_TRUE(ends_with_63("Chat"));

  // A room the node has no entry for: stored, no mark changed.
  merge(kGames, net_bytes({from_peer(3, "Into Games.")}));
  EXPECT_EQ(room_list(kGames).size(), 1u);
  EXPECT_TRUE(has_line(netlog(), "40:room Games not found in 0!"));
  EXPECT_TRUE(ends_with_63("Games"));

  // A mark above the room's newest message stays as it is.
  the_call().node.rec.set_room_lastmess(1, 500);
  merge(kTech, net_bytes({from_peer(4, "Into Tech.")}));
  EXPECT_EQ(room_list(kTech).size(), 1u);
  EXPECT_EQ(saved_lastmess(kPeer, 1), 500u);
  EXPECT_TRUE(has_line(netlog(), "40:roombuf=" + std::to_string(default_host().roombuf.high()) + " lastmess=500!"));
}

// The mark goes over the merged messages only where everything of this side before them had been
// sent to the node; otherwise this side's own would never reach it.
TEST_F(MergeTest, OwnMessagesNotSentInTheCallStayAboveTheMark) {
  struct Case {
    const char* what;
    bool sent;       // this side sent its messages of the room in the call
    bool host_late;  // the host stored one more after the send
  } cases[] = {
      {"two-way, all sent", true, false},
      {"one way to us: ours never went", false, false},
      {"the host stored one after ours went", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    the_call().node.rec.set_room_lastmess(0, default_host().roomtab[kChat].high());
    uint32_t ours = post(kChat, "Ours.");
    uint32_t sent = c.sent ? ours : 0;
    uint32_t late = c.host_late ? post(kChat, "Stored during the call.") : 0;
    static uint32_t src = 100;
    merge(kChat, net_bytes({from_peer(++src, "Theirs."), from_peer(++src, "Theirs too.")}), sent);
    uint32_t high = default_host().roombuf.high();
    uint32_t mark = saved_lastmess(kPeer, 0);
    if (c.sent && !c.host_late) {
      EXPECT_EQ(mark, high);
    } else if (c.sent) {
      EXPECT_EQ(mark, ours);
      EXPECT_LT(mark, late);
    } else {
      EXPECT_LT(mark, ours);
    }
    // What is still to go: our own messages above the mark, never the peer's.
    the_call().node.rec.set_room_lastmess(0, mark);
    collected.clear();
    put_room_msgs(default_host(), the_call().node.rec, kChat, 0, collect);
    std::string out(collected.begin(), collected.end());
    EXPECT_EQ(out.find("Theirs"), std::string::npos);
    EXPECT_EQ(out.find("Ours.") != std::string::npos, !c.sent);
    EXPECT_EQ(out.find("Stored during") != std::string::npos, c.host_late);
  }
}

TEST_F(MergeTest, AWorkFileOfThousandsOfMessagesStaysInsideTheBaseAndTheRoom) {
  std::vector<Msg> many;
  for (uint32_t i = 1; i <= 3000; ++i) {
    many.push_back(from_peer(i, std::string(60, static_cast<char>('a' + i % 26)) + " " +
                                    std::to_string(i)));
  }
  Msg odd{kPeerId, 9999, 9000, 100, std::string(40, 'A'), "odd"};
  many.push_back(odd);
  merge(kChat, net_bytes(many) + std::string(1000, '\x1a'));
  read_room(default_host(), kChat);
  EXPECT_EQ(room_msg_count(default_host()), RoomRecord::kMaxMsgs);
  EXPECT_EQ(default_host().roombuf.msg(RoomRecord::kMaxMsgs - 1).number, default_host().roombuf.high());
  BaseCheck base = check_message_file(default_host().msgs.fd, kMsgFile);
  EXPECT_TRUE(base.problems.empty()) << base.problems.front();
  std::vector<MsgLoc> list;
  for (int i = 0; i < room_msg_count(default_host()); ++i) list.push_back(default_host().roombuf.msg(i));
  std::vector<std::string> problems;
  check_locators(base, list, true, "Chat", problems);
  EXPECT_TRUE(problems.empty()) << problems.front();
  std::vector<Stored> stored = room_list(kChat);
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.back().src, 9999u);
  EXPECT_EQ(default_host().vortex.entries.size(), 1u);
}

}  // namespace
}  // namespace kvn::test
