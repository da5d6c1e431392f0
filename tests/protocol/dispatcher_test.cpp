// The answering dispatcher and the calling script against a scripted peer in another process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "common/host.h"
#include "common/bytes.h"
#include "common/nodes.h"
#include "common/timekeeping.h"
#include "exchange/command.h"
#include "networker/networker.h"
#include "protocol/answer.h"
#include "protocol/call_setup.h"
#include "protocol/calling.h"
#include "protocol/wire_peer.h"
#include "serial/driver.h"
#include "tools/hostkit/hostkit.h"
#include "transfer/xmodem.h"
#include "support/the_call.h"

namespace kvn::test {
namespace {

using Log = std::vector<std::string>;

using test::fixed_cmd;

// This is already a whole command, code and fields together, so the tests send it through raw()
// rather than cmd().
const std::string kSendFile = fixed_cmd(NET_SEND_FILE, "notes.txt", "1");

// Each comparison adds 0 or 1, and only a whole line counts. It is used where has_line could not
// tell one refusal from two.
int count_of(const Log& lines, const std::string& line) {
  int n = 0;
  for (const auto& l : lines) n += l == line;
  return n;
}

bool file_contains(const std::string& path, const std::string& what) {
  return read_file(path).find(what) != std::string::npos;
}

// Each test gets a new host directory with three nodes, whose numbers are the order in which SetUp
// adds them. answer() runs our dispatcher and call() our calling script, both in this process,
// against a peer process that works through a list of steps. The returned log has one entry for
// each step the peer carried out, so peer[i] belongs to step i. For a command the peer sends, the
// entry is our reply; for an expect step, it is the command we sent.
class CallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = scratch_.file("host");
    HostOptions o;
    o.name = "Answerer";
    o.calllog_enabled = true;
    // The tests that read the call log expect two entries at most, well within the eight slots.
    o.calllog_slots = 8;
    hostkit_init(host_, o);
    NodeSettings guarded;
    // This is what the caller must send us, while send_pw below is what we send when our own
    // script runs.
    guarded.expect_pw = "Secret";
    hostkit_add_node(host_, "1-555-0200", "Guarded", guarded);  // 0
    NodeSettings busy;
    busy.send_pw = "Outgoing";
    busy.flags = kNodePoll;
    hostkit_add_node(host_, "1-555-0300", "Busy", busy);  // 1: has something waiting
    NodeSettings idle;
    // With these settings and no send_pw, our script has nothing to send to this node but the end
    // command, which NodeWithoutBlockSizeUpgradeOrReversalOnlyEnds checks.
    idle.options = 1;
    idle.flags = kNodeNoReversal;
    hostkit_add_node(host_, "1-555-0400", "Idle", idle);  // 2: nothing waiting
    open_host(host_);
  }
  void TearDown() override { close_host(); }

  Log answer(const std::vector<PeerStep>& steps) {
    // The peer must be running first, because answer_net_call does not return until the call is
    // over.
    Peer p = start_peer(steps, scratch_.file("peer.log"));
    {
      // The inner block ends the capture as soon as the call is over, so the console file can be
      // searched once answer() returns.
      CaptureStdout capture(console());
      answer_net_call(call_);
    }
    return finish_peer(p);
  }

  // This side placed a call to `node` and runs its script.
  Log call(int node, const std::vector<PeerStep>& steps) {
    // The script is entered directly, without placing a call, so the node and the day have to be
    // filled in by hand before it runs.
    load_node(default_host(), call_.node, node);
    call_.today_day = today();
    Peer p = start_peer(steps, scratch_.file("peer.log"));
    {
      CaptureStdout capture(console());
      do_send_cmds(call_, false);
    }
    return finish_peer(p);
  }

  Log netlog() const { return read_netlog(host_ + "/net/netlog.sys"); }
  // This is a reference and not a copy: tests set options such as mail_only through it and read
  // the transfer state back through test::the_call().
  Call& call_ = test::the_call();
  std::string console() const { return scratch_.file("console.txt"); }
  std::string host_file(const std::string& name) const { return host_ + "/" + name; }

  // The value is read from the node file on disk and not from call_.node, so a match shows that
  // the record was really saved.
  uint16_t saved_last_call_day(int node) const {
    std::vector<unsigned char> b = read_bytes(host_file("krvnnet.sys"));
    // Records follow each other from the start of the file and the day is the 16-bit value at byte
    // 80 of each; for node 1 that is kSize + 80.
    return get16(b.data() + node * NodeRecord::kSize + 80);
  }

  // (code, text) of the call-log entries written so far.
  std::vector<std::pair<int, std::string>> calllog() const {
    std::vector<unsigned char> b = read_bytes(host_file("calllog.sys"));
    std::vector<std::pair<int, std::string>> out;
    // The first 16-bit word serves as the number of entries; when it is 0 the loop does not run
    // and the result is empty.
    int next = get16(b.data());
    for (int i = 0; i < next; ++i) {
      CallLogEntry e;
      // Entries of 28 bytes start after a 6-byte header, so entry 0 is at byte 6 and entry 1 at
      // byte 34.
      std::memcpy(e.data(), b.data() + 6 + 28 * i, 28);
      out.emplace_back(e.code(), e.text());
    }
    return out;
  }

  ScratchDir scratch_;
  std::string host_;
};

TEST_F(CallTest, UnknownSystemMayOnlySendMailRoutedMailAndRequests) {
  Log peer = answer({
      id_message("9-999-9999", "Stranger"),
      cmd(NET_MAIL),
      raw("", false),  // an empty batch
      raw(kSendFile),
      cmd(NET_ROOM, "Lobby"),
      cmd(NET_REVERSE),
      cmd(NET_PASSWORD, "Secret"),
      raw(kSendFile),
      cmd_no_reply(NET_END),
  });
  // This is an ASSERT because the lines below index the log; a call that broke off early must stop
  // the test here. Entry 2, the empty batch, asks for no reply and is not checked.
  ASSERT_EQ(peer.size(), 9u);
  EXPECT_EQ(peer[1], "1:");  // mail is taken from anyone
  EXPECT_EQ(peer[3], "0:Strange problem");
  EXPECT_EQ(peer[4], "0:I don't know you");
  EXPECT_EQ(peer[5], "0:I don't know you!");
  EXPECT_EQ(peer[6], "1:");
  EXPECT_EQ(peer[7], "0:Strange problem");  // a password proves nothing for a stranger

  Log log = netlog();
  EXPECT_TRUE(has_line(log, "30:Stranger (9-999-9999)"));
  EXPECT_TRUE(has_line(log, "18:"));
  // There is one line for each of the two file commands, the one before the password and the one
  // after it.
  EXPECT_EQ(count_of(log, "60:"), 2);
  EXPECT_TRUE(has_line(log, "53:Lobby"));
  EXPECT_TRUE(has_line(log, "21:unknown system"));
  EXPECT_EQ(log.back(), "17:");
  EXPECT_EQ(default_host().call_node_name, "Stranger");
  auto entries = calllog();
  ASSERT_EQ(entries.size(), 2u);
  // The star marks a system that is not in the node list; the known node in the next test is
  // logged without it.
  EXPECT_EQ(entries[0], std::make_pair(22, std::string("*Stranger")));
  EXPECT_EQ(entries[1].first, 24);
}

TEST_F(CallTest, GuardedNodeNeedsItsPasswordAndNoPasswordIsEverShown) {
  Log peer = answer({
      id_message("1555-0200", "Guarded"),  // ids match on letters and digits only
      cmd(NET_MAIL),
      cmd(NET_ROOM, "Lobby"),
      cmd(NET_PASSWORD, "Wrong1"),
      cmd(NET_MAIL),
      cmd(NET_REVERSE),
      cmd(NET_PASSWORD, "SECRET"),
      cmd(NET_MAIL),
      raw("", false),
      cmd(NET_PASSWORD, "Wrong2"),
      raw(kSendFile),
      cmd_no_reply(NET_END),
  });
  // The steps go through three states: not validated (1 to 5), validated by "SECRET" (6 to 8), and
  // not validated again after "Wrong2" (9 to 11).
  ASSERT_EQ(peer.size(), 12u);
  EXPECT_EQ(peer[1], "0:Strange problem");
  EXPECT_EQ(peer[2], "0:Strange problem");
  // A wrong password gets the same "1:" as the right one in step 6, so the reply tells the caller
  // nothing. Only the refused mail in step 4 shows that it did not count.
  EXPECT_EQ(peer[3], "1:");
  EXPECT_EQ(peer[4], "0:Strange problem");
  EXPECT_EQ(peer[5], "0:I have nothing for you");
  EXPECT_EQ(peer[6], "1:");
  EXPECT_EQ(peer[7], "1:");  // case is ignored: validated now
  EXPECT_EQ(peer[9], "1:");
  EXPECT_EQ(peer[10], "0:Strange problem");  // a wrong password takes validation away again

  Log log = netlog();
  EXPECT_TRUE(has_line(log, "29:Guarded (1555-0200)"));
  // These are the mail commands of steps 1 and 4; the one in step 7 was accepted and adds no line.
  EXPECT_EQ(count_of(log, "59:"), 2);
  EXPECT_TRUE(has_line(log, "61:Lobby"));
  EXPECT_TRUE(has_line(log, "21:bad pw"));
  EXPECT_TRUE(has_line(log, "60:"));
  // It also shows that the message file holds text, so the searches for passwords below are not
  // made in an empty file.
  EXPECT_TRUE(file_contains(host_file("krvnmsg.sys"), "Guarded"));  // the notices name the node
  // The search is case-sensitive, so both the stored spelling and the one the caller typed are
  // looked for, along with the two wrong guesses.
  for (const char* pw : {"Wrong1", "Wrong2", "Secret", "SECRET"}) {
    EXPECT_FALSE(file_contains(host_file("net/netlog.sys"), pw)) << pw;
    EXPECT_FALSE(file_contains(host_file("krvnmsg.sys"), pw)) << pw;
    EXPECT_FALSE(file_contains(console(), pw)) << pw;
  }
  EXPECT_EQ(calllog()[0], std::make_pair(22, std::string("Guarded")));
}

TEST_F(CallTest, OpenNodeCommandsAndMalformedInput) {
  // Each of these is a code byte and 1100 characters, 1101 bytes with no NUL, which is more than a
  // single 1024-byte block can carry.
  std::string long_ymodem = std::string(1, static_cast<char>(NET_YMODEM)) + std::string(1100, '1');
  std::string long_room = std::string(1, static_cast<char>(NET_ROOM)) + std::string(1100, 'R');
  std::string long_pw = std::string(1, static_cast<char>(NET_PASSWORD)) + std::string(1100, 'p');
  Log peer = answer({
      id_message("1-555-0400", "Idle"),
      cmd(NET_CHECK_MAIL),
      cmd(NET_YMODEM, "2"),
      raw(long_ymodem),
      cmd(NET_YMODEM, "1"),
      cmd(77),
      raw(long_room),
      cmd(NET_REVERSE),
      raw(long_pw),  // no NUL anywhere: becomes a wrong password
      cmd(NET_ROOM, "Lobby"),
      cmd_no_reply(NET_END),
  });
  ASSERT_EQ(peer.size(), 11u);
  EXPECT_EQ(peer[1], "0:Need mail first!");
  EXPECT_EQ(peer[2], "0:No can do");
  // The argument starts with '1', which is valid alone, but the over-long string is refused as a
  // whole.
  EXPECT_EQ(peer[3], "0:No can do");
  EXPECT_EQ(peer[4], "1:");
  EXPECT_EQ(peer[5], "0:Sorry, dunno how to!");
  // Only the access refusal is ruled out here; the exact answer to the over-long room name is left
  // open.
  EXPECT_NE(peer[6], "0:Strange problem");  // validated without a password: to the room receiver
  EXPECT_EQ(peer[7], "0:I have nothing for you");
  EXPECT_EQ(peer[8], "1:");
  // The same node was let through to rooms in step 6, so it is the bad password of step 8 that
  // took the access away.
  EXPECT_EQ(peer[9], "0:Strange problem");
  // The "1" of step 4 set this mode, and the unknown and malformed commands after it left it
  // alone.
  EXPECT_EQ(test::the_call().xfer.mode, 'Y');

  Log log = netlog();
  EXPECT_TRUE(has_line(log, "19:"));
  EXPECT_TRUE(has_line(log, "23:77"));
  EXPECT_TRUE(has_line(log, "21:nothing for system"));
  EXPECT_TRUE(has_line(log, "61:Lobby"));
  EXPECT_EQ(log.back(), "17:");
}

TEST_F(CallTest, MailOnlyCallRefusesRoomsAndFiles) {
  // It must be set before answer(), since the dispatcher runs to its end inside that call.
  call_.mail_only = true;
  Log peer = answer({
      id_message("1-555-0400", "Idle"),
      cmd(NET_ROOM, "Lobby"),
      cmd(NET_ROOM_SWAP, "Lobby", false),
      raw(fixed_cmd(NET_FILE_REQ, "Files", "*.*")),
      raw(kSendFile),
      raw(fixed_cmd(NET_SEND_FILE_PROTO, "notes.txt", "1")),
      cmd(NET_MAIL),
      raw("", false),
      raw(fixed_cmd(NET_ROUTE_MAIL, "1-555-0900", "Far")),
      cmd(NET_YMODEM, "0"),
      cmd_no_reply(NET_END),
  });
  ASSERT_EQ(peer.size(), 11u);
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(peer[i], "0:Mail only this call") << i;
  EXPECT_EQ(peer[6], "1:");
  EXPECT_EQ(peer[8], "0:Far (15550900) unknown");  // refused for its destination, not the call
  EXPECT_EQ(peer[9], "1:");
  // The "0" of step 9 selects 'X', where "1" selects 'Y'.
  EXPECT_EQ(test::the_call().xfer.mode, 'X');
  EXPECT_TRUE(has_line(netlog(), "18:"));
}

TEST_F(CallTest, AcceptedReversalRunsOurScriptThenTakesTheCallersEnd) {
  Log peer = answer({
      id_message("1-555-0300", "Busy"),
      cmd(NET_REVERSE),
      expect(1),             // our password
      expect(1),             // our block-size upgrade
      expect(0, "No can do"),  // our streaming offer, refused as a dispatcher without it does
      expect(1),             // our end, with a reply request
      cmd_no_reply(NET_END),
  });
  ASSERT_EQ(peer.size(), 7u);
  EXPECT_EQ(peer[1], "1:");
  // From here on the roles are swapped: entries 2 to 5 are commands that our script sent, written
  // as code and argument, and no longer replies.
  EXPECT_EQ(peer[2], "202:Outgoing");
  EXPECT_EQ(peer[3], "100:1");
  EXPECT_EQ(peer[4], "100:s1");
  EXPECT_EQ(peer[5], "0:");
  EXPECT_FALSE(test::the_call().xfer.stream);
  // The block size was accepted and the streaming offer refused. The second answer does not undo
  // the first, so the mode stays 'Y' without streaming.
  EXPECT_EQ(test::the_call().xfer.mode, 'Y');

  Log log = netlog();
  // This gives the index of the first matching line. A line that is not there gets log.size(),
  // which is past every real index, so it fails on the left of EXPECT_LT.
  auto at = [&](const std::string& l) { return std::find(log.begin(), log.end(), l) - log.begin(); };
  EXPECT_LT(at("29:Busy (1-555-0300)"), at("22:"));
  EXPECT_LT(at("22:"), at("16:"));
  EXPECT_LT(at("16:"), at("17:"));
  EXPECT_EQ(saved_last_call_day(1), today());
  EXPECT_FALSE(file_contains(host_file("net/netlog.sys"), "Outgoing"));
  EXPECT_FALSE(file_contains(console(), "Outgoing"));
}

TEST_F(CallTest, CallerRefusesASecondReversalAndEndsTheCall) {
  Log peer = call(1, {
      expect(1),               // password
      expect(1),               // block size
      expect(0, "No can do"),  // streaming offer
      expect(1),               // reversal accepted: the peer runs its script
      cmd(NET_REVERSE),
      cmd(NET_END),
      expect_no_reply(),
  });
  // Entries 0 to 3 are commands from our script. Once the reversal is accepted we act as
  // dispatcher, so 4 and 5 are our replies to the peer, and 6 is our own end, sent after the
  // peer's.
  ASSERT_EQ(peer.size(), 7u);
  EXPECT_EQ(peer[0], "202:Outgoing");
  EXPECT_EQ(peer[1], "100:1");
  EXPECT_EQ(peer[2], "100:s1");
  EXPECT_EQ(peer[3], "201:");
  EXPECT_EQ(peer[4], "0:Huh? Already reversed!");
  EXPECT_EQ(peer[5], "1:");
  EXPECT_EQ(peer[6], "0:");
  Log log = netlog();
  EXPECT_TRUE(has_line(log, "21:Already reversed"));
  auto at = [&](const std::string& l) { return std::find(log.begin(), log.end(), l) - log.begin(); };
  EXPECT_LT(at("22:"), at("16:"));
  EXPECT_LT(at("16:"), at("17:"));
  EXPECT_EQ(saved_last_call_day(1), today());
}

TEST_F(CallTest, NodeWithoutBlockSizeUpgradeOrReversalOnlyEnds) {
  Log peer = call(2, {expect_no_reply()});
  ASSERT_EQ(peer.size(), 1u);
  EXPECT_EQ(peer[0], "0:");
  EXPECT_EQ(test::the_call().xfer.mode, 'X');
  EXPECT_EQ(netlog().back(), "17:");
  EXPECT_EQ(saved_last_call_day(2), today());
}

TEST_F(CallTest, RefusedReversalIsLoggedWithItsReason) {
  Log peer = call(1, {
      expect(1),
      expect(0, "No can do"),
      expect(0, "I have nothing for you"),
      expect_no_reply(),
  });
  // Four commands are the password, the block size, the reversal and the end. As the block size
  // was refused, no streaming offer follows it, and entry 2 is already the reversal.
  ASSERT_EQ(peer.size(), 4u);
  EXPECT_EQ(peer[2], "201:");
  EXPECT_EQ(test::the_call().xfer.mode, 'X');
  Log log = netlog();
  EXPECT_TRUE(has_line(log, "21:I have nothing for you"));
  EXPECT_EQ(log.back(), "17:");
}

TEST_F(CallTest, CarrierLostWhileCallingStillSavesTheNode) {
  Log peer = call(1, {expect(1)});  // the peer hangs up after the password
  EXPECT_EQ(peer[0], "202:Outgoing");
  Log log = netlog();
  EXPECT_TRUE(has_line(log, "26:No carrier"));
  EXPECT_FALSE(has_line(log, "22:"));
  // A call that breaks off while our script runs closes the net log with "31:", not with the "17:"
  // of a call that was ended properly.
  EXPECT_EQ(log.back(), "31:");
  EXPECT_EQ(saved_last_call_day(1), today());
}

TEST_F(CallTest, CarrierLostWhileAnsweringEndsInOrder) {
  Log peer = answer({id_message("1-555-0200", "Guarded"), cmd(NET_PASSWORD, "Secret")});
  EXPECT_EQ(peer[1], "1:");
  Log log = netlog();
  EXPECT_TRUE(has_line(log, "15:"));
  EXPECT_EQ(log.back(), "17:");
  auto entries = calllog();
  // The closing entry, code 24, is written even though the peer left without an end command.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].first, 24);
}

// One bad identification as the peer sends it, and the net log line it must leave behind.
struct BadId {
  std::string bytes;
  std::string event;
};

TEST_F(CallTest, EmptyOrMissingIdentificationHangsUp) {
  // The lengths are given because a NUL would otherwise end the literal. The logged text is name,
  // then id, between equal signs: an empty id gives "=Name==" and an empty name "==ID=".
  const BadId cases[] = {
      {std::string("\0Name\0", 6), "28:=Name=="},
      {std::string("ID\0\0", 4), "28:==ID="},
      {std::string(1100, 'A'), "28:==AAAAAAAAAAAAAAAAAAA="},  // no NUL: no name
  };
  for (const auto& c : cases) {
    Log peer = answer({raw(c.bytes, false), cmd(NET_MAIL)});
    ASSERT_EQ(peer.size(), 2u);
    // We hang up instead of answering, so the peer's second step finds no carrier.
    EXPECT_EQ(peer[1], "fail:No carrier") << c.event;
    EXPECT_TRUE(has_line(netlog(), c.event)) << c.event;
    EXPECT_FALSE(has_line(netlog(), "17:")) << "no dispatcher";
  }
  EXPECT_TRUE(calllog().empty());
}

TEST_F(CallTest, OverLongIdentificationIsCutTo19Characters) {
  Log peer = answer({id_message(std::string(1000, 'A'), std::string(1000, 'N')),
                     cmd_no_reply(NET_END)});
  // The id is cut too, yet the name still starts after the NUL that ends all 1000 characters of
  // it. If the cut moved that start, an 'A' would show up here.
  EXPECT_EQ(default_host().call_node_name, std::string(19, 'N'));
  EXPECT_TRUE(has_line(netlog(), "30:" + std::string(19, 'N') + " (" + std::string(19, 'A') + ")"));
  EXPECT_EQ(netlog().back(), "17:");
}


// ---- streaming offer --------------------------------------------------------------------------
// Whether each offer was taken, seen from our dispatcher; the peer ends after the last one, so the
// next receipt finds the line gone.
TEST_F(CallTest, StreamingIsTakenOnlyAfterTheBlockSizeAndOnAReliableLine) {
  // Each entry of `replies` answers the command at the same place in `offers`; `streaming` is the
  // state our side must be in when the call is over.
  struct Case {
    const char* name;
    bool reliable;
    std::vector<PeerStep> offers;
    Log replies;
    bool streaming;
  };
  const std::vector<Case> cases = {
      {"offer after the block size", true, {cmd(NET_YMODEM, "1"), cmd(NET_YMODEM, kStreamOffer)},
       {"1:", "1:"}, true},
      {"offer before the block size", true, {cmd(NET_YMODEM, kStreamOffer), cmd(NET_YMODEM, "0")},
       {"0:No can do", "1:"}, false},
      {"a line that is not reliable", false, {cmd(NET_YMODEM, "1"), cmd(NET_YMODEM, kStreamOffer)},
       {"1:", "0:No can do"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    close_host();
    open_host(host_);
    // The variable makes the line count as not reliable. It is set before answer() starts the peer
    // and removed after the call, so that it does not carry over into the next case.
    if (!c.reliable) setenv("KVN_NO_STREAM", "1", 1);
    std::vector<PeerStep> steps{id_message("1-555-0400", "Idle")};
    steps.insert(steps.end(), c.offers.begin(), c.offers.end());
    // Only the step whose bytes hold the offer is marked, which tells the peer where it may have
    // to switch as well.
    for (PeerStep& step : steps) step.stream_after = step.bytes.find(kStreamOffer) != std::string::npos;
    steps.push_back(cmd(NET_YMODEM, "1"));  // streamed when both switched, else as ever
    steps.push_back(cmd_no_reply(NET_END));
    Log peer = answer(steps);
    unsetenv("KVN_NO_STREAM");
    // The three extra entries are the identification, the last block-size command and the end; the
    // slice below cuts them off and leaves the replies to the offers.
    ASSERT_EQ(peer.size(), 3 + c.replies.size());
    EXPECT_EQ(Log(peer.begin() + 1, peer.end() - 2), c.replies);
    EXPECT_EQ(peer[peer.size() - 2], "1:");
    EXPECT_EQ(test::the_call().xfer.stream, c.streaming);
    // A refused offer is logged by neither side, as any refused block size.
    for (const auto& l : netlog()) EXPECT_NE(l.substr(0, 3), "23:") << l;
  }
}

// A peer that knows only the block protocol, played byte by byte: it refuses the offer, and every
// later transfer still waits for its invitation, sends one block at a time, each after the ACK of
// the one before, padded with SUB to 128 bytes.
namespace raw_peer {

// Reads one transfer after inviting it; appends "late" to `notes` when a byte came before the
// invitation or a block came before the ACK of the one before.
std::string receive(std::vector<std::string>& notes) {
  // The pause gives a sender that does not wait for its invitation time to show itself on the
  // line.
  delay(3);
  if (com_char_ready(test::the_call().line())) notes.push_back("uninvited");
  com_putc(test::the_call().line(), kCrcInvite);
  std::string data;
  for (;;) {
    int c = com_getc_timed(test::the_call().line(), 10);
    if (c == kEot) {
      com_putc(test::the_call().line(), kAck);
      return data;
    }
    // Any other result ends the transfer with what has arrived so far, so an unexpected byte
    // leaves a note instead of keeping the loop going.
    if (c != kSoh && c != kStx) {
      notes.push_back("stray " + std::to_string(c));
      return data;
    }
    int size = c == kStx ? 1024 : 128;
    // Room for the largest block without its header byte: number, complement, 1024 data bytes and
    // a two-byte CRC. A short block uses the first 132 bytes.
    uint8_t rest[2 + 1024 + 2];
    if (!com_read_block(test::the_call().line(), 5, rest, 2 + size + 2)) {
      notes.push_back("short");
      return data;
    }
    // The CRC covers the data alone, not the number and its complement, and arrives high byte
    // first. A mismatch is noted but the block is still acknowledged, so the exchange runs on and
    // the note reaches the log.
    uint16_t crc = crc16(rest + 2, static_cast<size_t>(size));
    if ((crc >> 8) != rest[2 + size] || (crc & 0xFF) != rest[3 + size]) notes.push_back("bad crc");
    data.append(reinterpret_cast<const char*>(rest + 2), static_cast<size_t>(size));
    // The ACK is held back for a while: a sender that streams would already have the next byte on
    // the line by then.
    delay(2);
    if (com_char_ready(test::the_call().line())) notes.push_back("late");  // the sender went on without our ACK
    com_putc(test::the_call().line(), kAck);
  }
}

// Sends one reply as a transfer of a single block. The code, the text and its NUL must fit in 128
// bytes; "No can do" takes 11 and the other 117 stay SUB.
void reply(uint8_t code, const std::string& text) {
  while (com_getc_timed(test::the_call().line(), 10) != kCrcInvite) {
  }
  uint8_t block[128];
  std::memset(block, kSub, sizeof block);
  block[0] = code;
  std::memcpy(block + 1, text.c_str(), text.size() + 1);
  uint16_t crc = crc16(block, sizeof block);
  // SOH, block number 1 and its complement 254 (255 - 1), then the data from byte 3 and the CRC at
  // bytes 131 and 132, 133 bytes in all.
  uint8_t frame[3 + 128 + 2] = {kSoh, 1, 254};
  std::memcpy(frame + 3, block, sizeof block);
  frame[131] = static_cast<uint8_t>(crc >> 8);
  frame[132] = static_cast<uint8_t>(crc);
  com_write_block(test::the_call().line(), frame, sizeof frame);
  com_getc_timed(test::the_call().line(), 10);
  com_putc(test::the_call().line(), kEot);
  // The answers to the block and to the EOT are both read here; a byte left over would be noted as
  // "uninvited" by the next receive().
  com_getc_timed(test::the_call().line(), 10);
}

// The message must not be longer than 128 bytes, or the subtraction wraps around. A 10-byte
// password command gets 118 SUBs.
std::string padded(const std::string& message) {
  return message + std::string(128 - message.size(), static_cast<char>(kSub));
}

}  // namespace raw_peer

TEST_F(CallTest, APeerWithoutStreamingGetsTheBlockProtocolByteForByte) {
  load_node(default_host(), call_.node, 1);
  call_.today_day = today();
  std::string log_path = scratch_.file("raw.log");
  // The peer runs in a process of its own and shares no variables with the test, so what it
  // received and noted comes back through the file.
  pid_t pid = fork_peer([&] {
    std::vector<std::string> notes, got;
    got.push_back(raw_peer::receive(notes));  // password
    raw_peer::reply(1, "");
    got.push_back(raw_peer::receive(notes));  // block size
    raw_peer::reply(1, "");
    got.push_back(raw_peer::receive(notes));  // the offer
    raw_peer::reply(0, "No can do");
    got.push_back(raw_peer::receive(notes));  // reversal
    raw_peer::reply(0, "I have nothing for you");
    got.push_back(raw_peer::receive(notes));  // the end, no reply
    std::string out;
    for (const auto& g : got) out += std::to_string(g.size()) + ":" + g + "\n";
    // The expected text has no note lines, so a single early byte, bad CRC or short block makes
    // the comparison fail.
    for (const auto& n : notes) out += "note " + n + "\n";
    write_file(log_path, out);
  });
  {
    CaptureStdout capture(console());
    do_send_cmds(call_, false);
  }
  // The peer writes its log as its last act, so it must have exited before the file is read.
  wait_peer(pid);
  std::string expect;
  // The codes are 202, 100, 100, 201 and 0; an argument ends in NUL, and a command without one is
  // a single byte. The literals are split after \x64 because the '1' behind it would be read as
  // another hex digit.
  for (const std::string& m :
       {std::string("\xCA" "Outgoing", 9) + '\0', std::string("\x64" "1", 2) + '\0',
        std::string("\x64" "s1", 3) + '\0', std::string("\xC9", 1), std::string(1, '\0')}) {
    std::string p = raw_peer::padded(m);
    expect += std::to_string(p.size()) + ":" + p + "\n";
  }
  EXPECT_EQ(expect, read_file(log_path));
  EXPECT_FALSE(test::the_call().xfer.stream);
  // The larger block size was agreed, yet each of these short messages still has to arrive as 128
  // bytes, as the comparison above shows.
  EXPECT_EQ(test::the_call().xfer.mode, 'Y');
  EXPECT_TRUE(has_line(netlog(), "21:I have nothing for you"));
}

}  // namespace
}  // namespace kvn::test
