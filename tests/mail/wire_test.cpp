// Both ends of private mail against a scripted peer in another process.
#include "common/host.h"
#include "common/bytes.h"
#include "mail_fixture.h"
#include "protocol/answer.h"
#include "exchange/command.h"
#include "exchange/exchange.h"
#include "support/the_call.h"
#include "tools/hostkit/hostkit_mail.h"
#include "transfer/xmodem.h"

namespace kvn::test {
namespace {

std::string record(int reason, const std::string& author, const std::string& to) {
  return std::string(1, static_cast<char>(reason)) + author + '\0' + to + '\0' + "1-Jan-126 0:00" +
         '\0';
}

uint16_t saved_flags(int node) {
  std::vector<unsigned char> b = read_bytes(kNodeFile);
  return get16(b.data() + node * NodeRecord::kSize + 86);
}

// The calling peer's side: one transfer of `bytes`, true when it was taken.
bool send_transfer(const std::string& bytes) {
  send_start(test::the_call().xfer);
  send_bytes(test::the_call().xfer, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return send_finish(test::the_call().xfer);
}

// The calling peer's identification as Bravo, node 1-555-0200.
void identify_as_bravo() { send_transfer(std::string("1-555-0200") + '\0' + "Bravo" + '\0'); }

// The calling peer's side: one command sent, "1" when it was accepted, "0" otherwise.
std::string command_accepted(int length = 1) { return send_net_cmd(test::the_call(), true, length) ? "1" : "0"; }

// NET_MAIL and its batch; "1" when the command was accepted.
std::string offer_batch(const std::string& batch) {
  compose_cmd(test::the_call(), NET_MAIL);
  std::string seen = command_accepted();
  send_transfer(batch);
  return seen;
}

// The peer's last two commands: NET_CHECK_MAIL, its check file received into got, then NET_END.
// Returns whether the check was accepted, as command_accepted does.
std::string check_into_and_end(const std::string& got) {
  compose_cmd(test::the_call(), NET_CHECK_MAIL);
  std::string seen = command_accepted();
  rcv_block_file(test::the_call().xfer, got);
  compose_cmd(test::the_call(), NET_END);
  send_net_cmd(test::the_call(), false, 1);
  return seen;
}

// The peer's side: one command received and answered, "code" noted.
std::string answer_command(uint8_t reply, const char* text) {
  get_net_cmd(test::the_call());
  std::string seen = std::to_string(test::the_call().cmd_buf[0]);
  send_net_reply(test::the_call(), reply, text);
  return seen;
}

struct MailWireTest : MailTest {
  std::string list;
  std::string peer_log;

  void SetUp() override {
    MailTest::SetUp();
    list = mail_list_path(default_host(), 0);
    peer_log = scratch.file("peer.log");
  }
  void TearDown() override {
    wait_peer(pid_);
    MailTest::TearDown();
  }

  // Local mail for a user of Bravo, in the Mail room and in Bravo's list, with the flag set.
  void queue_for_bravo(const std::string& to, const std::string& text) {
    MsgLoc at = store_letter(to, text);
    uint8_t rec[6];
    put32(rec, at.number);
    put16(rec + 4, at.sector);
    write_file(list, read_file(list) + std::string(reinterpret_cast<char*>(rec), 6));
    load_node(default_host(), the_call().node, 0);
    the_call().node.rec.set_flags(the_call().node.rec.flags() | kNodeMailWaiting);
    save_node(default_host(), the_call().node, 0);
  }
  // A letter from Ann in the Mail room, listed nowhere yet.
  MsgLoc store_letter(const std::string& to, const std::string& text) {
    read_room(default_host(), 1);
    clear_message(default_host().msgbuf);
    copy_cstr(default_host().msgbuf.author, sizeof default_host().msgbuf.author, "Ann");
    copy_cstr(default_host().msgbuf.to, sizeof default_host().msgbuf.to, to.c_str());
    copy_cstr(default_host().msgbuf.text, sizeof default_host().msgbuf.text, text.c_str());
    MsgLoc at;
    at.sector = default_host().mail.hdr.write_sector();
    EXPECT_TRUE(msg_store(default_host(), cur_file(default_host()), default_host().msgbuf));
    msg_link(default_host(), cur_file(default_host()), default_host().msgbuf, nullptr, -1);
    at.number = default_host().mail.hdr.newest_msg();
    read_room(default_host(), 0);
    return at;
  }

  // Our end answers the peer's call, its console kept out of the test's output.
  void answer_quietly() {
    CaptureStdout quiet(scratch.file("console.txt"));
    Call& call = test::the_call();
    answer_net_call(call);
  }

  void start(const std::function<std::string()>& body) {
    pid_ = fork_peer([this, body] { write_file(peer_log, body()); });
  }
  std::string finish() {
    wait_peer(pid_);
    pid_ = -1;
    return read_file(peer_log);
  }

  // Our end answers a peer that offered two letters to Ann ("one", then second) and took a check
  // into got; Ann's mailbox must then hold both. Returns the check file up to its padding.
  std::string two_letters_then_check(const std::string& second, const std::string& got) {
    answer_quietly();
    EXPECT_EQ(finish(), "111");
    auto box = mailbox(kAnn);
    EXPECT_EQ(box.size(), 2u);
    if (box.size() == 2) {
      EXPECT_EQ(box[0].text, "one");
      EXPECT_EQ(box[1].text, second);
    }
    std::string check = read_file(got);
    return check.substr(0, check.find('\x1a'));
  }

  pid_t pid_ = -1;
};

TEST_F(MailWireTest, RefusedMailKeepsTheListAndTheFlag) {
  queue_for_bravo("Zed", "wait for me");
  std::string before = read_file(list);
  start([] {
    std::string seen = answer_command(0, "Strange problem");
    return seen + " " + answer_command(0, "Need mail first!");
  });
  load_node(default_host(), the_call().node, 0);
  send_mail(test::the_call(), default_host());
  check_mail(test::the_call(), default_host());
  EXPECT_EQ(finish(), "1 6");
  EXPECT_EQ(read_file(list), before);
  EXPECT_TRUE(saved_flags(0) & kNodeMailWaiting);
  auto log = netlog();
  EXPECT_TRUE(has_line(log, "57:"));
  EXPECT_TRUE(has_line(log, "40:Mail reply bad (Strange problem)!"));
  EXPECT_TRUE(has_line(log, "37:Need mail first!"));
  EXPECT_FALSE(has_line(log, "42:"));
}

TEST_F(MailWireTest, SentListIsDeletedAndTheCheckBecomesNotices) {
  queue_for_bravo("Zed", "first");
  queue_for_bravo("Yul", "second");
  std::string got = scratch.file("batch.got");
  std::string check = scratch.file("check.out");
  write_file(check, record(1, "Ann", "Zed") + std::string(1, '\0'));
  start([&] {
    std::string seen = answer_command(1, nullptr);
    if (!rcv_block_file(test::the_call().xfer, got)) return seen + " batch failed";
    seen += " " + answer_command(1, nullptr);
    return seen + (send_file(test::the_call().xfer, check) ? " sent" : " send failed");
  });
  load_node(default_host(), the_call().node, 0);
  send_mail(test::the_call(), default_host());
  check_mail(test::the_call(), default_host());
  EXPECT_EQ(finish(), "1 6 sent");
  EXPECT_FALSE(file_exists(list));
  EXPECT_FALSE(saved_flags(0) & kNodeMailWaiting);
  NetFile f;
  ASSERT_TRUE(open_net_file(f, got));
  std::vector<std::string> texts;
  while (read_net_msg(default_host(), f, default_host().msgbuf)) texts.push_back(std::string(default_host().msgbuf.text) + ">" + default_host().msgbuf.to);
  close_net_file(f);
  EXPECT_EQ(texts, (std::vector<std::string>{"first>Zed", "second>Yul"}));
  auto box = mailbox(kAnn);
  ASSERT_EQ(box.size(), 1u);
  EXPECT_EQ(box[0].text, "Your message to Zed@Bravo was rejected because the user is unknown.");
  auto log = netlog();
  EXPECT_TRUE(has_line(log, "42:"));
  EXPECT_EQ(log.back(), "39:");
}

// The peer's side of one NET_MAIL: accepted, the batch received; `at_eot` runs once the whole
// batch has come, before its EOT is acknowledged (the sender has read its list by then). "1 got"
// and the letters received as "text>to" when all went well.
std::string take_batch(const std::function<void()>& at_eot = nullptr) {
  std::string seen = answer_command(1, nullptr);
  std::string batch;
  LineResult r = test::receive_into(test::the_call().xfer, batch, at_eot);
  if (!r) return seen + " failed";
  seen += " got";
  std::string path = "batch.peer";
  write_file(path, batch);
  NetFile f;
  if (!open_net_file(f, path)) return seen;
  while (read_net_msg(default_host(), f, default_host().msgbuf)) {
    seen += std::string(" ") + default_host().msgbuf.text + ">" + default_host().msgbuf.to;
  }
  close_net_file(f);
  return seen;
}

// The host queues a letter (as kvnhost mail does) while the list goes out: the letter is not in
// this batch, stays listed alone with the flag set, and goes in the next call, once.
TEST_F(MailWireTest, LetterQueuedWhileTheListGoesOutGoesInTheNextCall) {
  queue_for_bravo("Zed", "first");
  MsgLoc late = store_letter("Yul", "late");
  std::string first_list = read_file(list);
  start([&] {
    return take_batch([&] {
      MailWay way;
      way.hop = way.dest = 0;
      hostkit_queue_mail(way, late);
    });
  });
  load_node(default_host(), the_call().node, 0);
  send_mail(test::the_call(), default_host());
  EXPECT_EQ(finish(), "1 got first>Zed");
  ASSERT_TRUE(file_exists(list));
  uint8_t rec[6];
  put32(rec, late.number);
  put16(rec + 4, late.sector);
  EXPECT_EQ(read_file(list), std::string(reinterpret_cast<char*>(rec), 6));
  EXPECT_TRUE(saved_flags(0) & kNodeMailWaiting);
  EXPECT_TRUE(test::the_call().node.rec.flags() & kNodeMailWaiting);

  start([&] { return take_batch(); });
  load_node(default_host(), the_call().node, 0);
  send_mail(test::the_call(), default_host());
  EXPECT_EQ(finish(), "1 got late>Yul");
  EXPECT_FALSE(file_exists(list));
  EXPECT_FALSE(saved_flags(0) & kNodeMailWaiting);
}

// The host's flag for routed mail, set while the list goes out, survives the record written after.
TEST_F(MailWireTest, RoutedMarkSetWhileTheListGoesOutIsKept) {
  queue_for_bravo("Zed", "first");
  MsgLoc routed = store_letter("Yul", "routed");
  start([&] {
    return take_batch([&] {
      MailWay way;
      way.hop = way.dest = 0;  // the one node of the table stands for both
      way.routed = true;
      hostkit_queue_mail(way, routed);
    });
  });
  load_node(default_host(), the_call().node, 0);
  send_mail(test::the_call(), default_host());
  EXPECT_EQ(finish(), "1 got first>Zed");
  EXPECT_FALSE(file_exists(list));
  EXPECT_FALSE(saved_flags(0) & kNodeMailWaiting);
  EXPECT_TRUE(saved_flags(0) & kNodeRouteMail);
}

// The line drops while the check comes: the part received is not left in the net directory.
TEST_F(MailWireTest, CheckCutOffLeavesNoCheckFile) {
  queue_for_bravo("Zed", "first");
  start([&] {
    std::string seen = answer_command(1, nullptr);
    if (!rcv_block_file(test::the_call().xfer, scratch.file("batch.got"))) return seen + " batch failed";
    seen += " " + answer_command(1, nullptr);
    std::string part(2000, '\x01');
    send_start(test::the_call().xfer);
    send_bytes(test::the_call().xfer, reinterpret_cast<const uint8_t*>(part.data()), part.size());
    return seen;  // gone before the end of the transfer
  });
  load_node(default_host(), the_call().node, 0);
  send_mail(test::the_call(), default_host());
  check_mail(test::the_call(), default_host());
  EXPECT_EQ(finish(), "1 6");
  EXPECT_FALSE(file_exists(received_check_path(default_host(), 0)));
  EXPECT_TRUE(has_line(netlog(), "36:"));
  EXPECT_TRUE(mailbox(kAnn).empty());
}

// A second batch while one waits: the waiting one is delivered first, and the check that follows
// carries the rejections of both.
TEST_F(MailWireTest, SecondBatchBeforeTheCheckKeepsTheFirstOnesRejections) {
  std::string one = net_message("Ann", "Bea", "one") + net_message("Nobody", "Bea", "lost");
  std::string two = net_message("Ann", "Bea", "two") + net_message("Nemo", "Bea", "back");
  std::string got = scratch.file("check.got");
  start([&] {
    identify_as_bravo();
    std::string seen = offer_batch(one);
    seen += offer_batch(two);
    return seen + check_into_and_end(got);
  });
  std::string check = two_letters_then_check("two", got);
  // Every rejection comes back: the first batch's with the check of the second.
  EXPECT_EQ(check, with_nuls("\x01"
                             "Bea\0Nobody\0"
                             "24-Dec-126 9:15\0"
                             "\x01"
                             "Bea\0Nemo\0"
                             "24-Dec-126 9:15\0\0"));
}

// Routed mail for this node between a batch and its check: the batch is delivered first, its
// rejection kept for the check; the routed letters themselves bring no check record.
TEST_F(MailWireTest, RoutedMailForUsBeforeTheCheckKeepsTheBatchsRejections) {
  std::string one = net_message("Ann", "Bea", "one") + net_message("Nobody", "Bea", "lost");
  std::string routed = net_message("Ann", "Bea", "routed") + net_message("Nemo", "Bea", "gone");
  std::string got = scratch.file("check.got");
  start([&] {
    identify_as_bravo();
    std::string seen = offer_batch(one);
    compose_cmd_fixed(test::the_call(), NET_ROUTE_MAIL, "1-555-0100", "Home");
    seen += command_accepted(kFixedCmdLength);
    send_transfer(routed);
    return seen + check_into_and_end(got);
  });
  std::string check = two_letters_then_check("routed", got);
  EXPECT_EQ(check, with_nuls("\x01"
                             "Bea\0Nobody\0"
                             "24-Dec-126 9:15\0\0"));
  EXPECT_FALSE(has_line(netlog(), "33:" + received_mail_path(default_host())));
}

TEST_F(MailWireTest, NoCheckFileMadeSendsOneZeroByte) {
  std::string got = scratch.file("check.got");
  start([&] { return std::to_string(rcv_block_file(test::the_call().xfer, got)); });
  send_check_file(test::the_call(), default_host());
  EXPECT_EQ(finish(), "1");
  std::string check = read_file(got);
  ASSERT_EQ(check.size(), 128u);
  EXPECT_EQ(check[0], '\0');
  EXPECT_EQ(check.find_first_not_of('\x1a', 1), std::string::npos);
}

}  // namespace
}  // namespace kvn::test
