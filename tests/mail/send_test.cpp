// Sending a mail list: the messages it names, in the network form.
#include <fcntl.h>

#include "common/host.h"
#include "common/bytes.h"
#include "mail_fixture.h"

namespace kvn::test {
namespace {

// These tests send a mail list and read the result back as a receiver would. A test stores
// messages, writes their locators to the list file, then runs the sender over it and parses the
// collected bytes into text and addressee pairs. Storing, sending and parsing share the default
// host's message buffer, so a result has to be copied out before the next message is read.
struct SendListTest : MailTest {
  std::string list = "list.ml";

  // Stores local mail in the Mail room and returns its locator.
  MsgLoc store(const std::string& author, const std::string& to, const std::string& text) {
    read_room(default_host(), 1);
    clear_message(default_host().msgbuf);
    copy_cstr(default_host().msgbuf.author, sizeof default_host().msgbuf.author, author.c_str());
    copy_cstr(default_host().msgbuf.to, sizeof default_host().msgbuf.to, to.c_str());
    copy_cstr(default_host().msgbuf.text, sizeof default_host().msgbuf.text, text.c_str());
    // Taken before msg_store, so that it names where this message begins and not where the next
    // one would go; the number is known only afterwards.
    uint16_t sector = default_host().mail.hdr.write_sector();
    EXPECT_TRUE(msg_store(default_host(), cur_file(default_host()), default_host().msgbuf));
    msg_link(default_host(), cur_file(default_host()), default_host().msgbuf, nullptr, -1);
    return MsgLoc{default_host().mail.hdr.newest_msg(), sector};
  }
  // Each record is six bytes, the number in four and the sector in two. `tail` is appended raw, to
  // end the file in a partial record.
  void write_list(const std::vector<MsgLoc>& locs, const std::string& tail = "") {
    std::string bytes;
    for (const MsgLoc& l : locs) {
      uint8_t rec[6];
      put32(rec, l.number);
      put16(rec + 4, l.sector);
      bytes.append(reinterpret_cast<const char*>(rec), 6);
    }
    write_file(list, bytes + tail);
  }
  // Runs send_mail_list into the collecting sink; returns the (text, to) of the messages sent.
  std::vector<std::pair<std::string, std::string>> sent() {
    collected().clear();
    int fd = open_with_retries(list, OpenMode::read);
    send_mail_list(default_host(), fd, collect);
    close_file(fd);
    NetFile f;
    net_file_from_bytes(f, collected());
    std::vector<std::pair<std::string, std::string>> out;
    while (read_net_msg(default_host(), f, default_host().msgbuf)) {
      EXPECT_STREQ(default_host().msgbuf.orig_id, "1-555-0100");  // this node's, filled in on the way out
      EXPECT_STREQ(default_host().msgbuf.nodeName, "Home");
      out.emplace_back(default_host().msgbuf.text, default_host().msgbuf.to);
    }
    return out;
  }
};

TEST_F(SendListTest, SendsTheListedMessagesAndSkipsThoseNoLongerThere) {
  MsgLoc a = store("Ann", "Zed", "first");
  MsgLoc b = store("Ann", "Yul", "second");
  // Five records and two stray bytes make 32 bytes. The three bad locators are an unknown number
  // at a real sector, all zeros, and a real number at the wrong sector. `b` comes after two of
  // them, so a miss must not end the run.
  write_list({a, MsgLoc{999, a.sector}, MsgLoc{0, 0}, b, MsgLoc{a.number, 5000}}, "\x01\x02");
  auto out = sent();
  EXPECT_EQ(
      out, (std::vector<std::pair<std::string, std::string>>{{"first", "Zed"}, {"second", "Yul"}}));
  auto log = netlog();
  EXPECT_TRUE(has_line(log, "40:Can't find mail 999 (" + std::to_string(a.sector) + ")"));
  EXPECT_TRUE(has_line(log, "40:Can't find mail 0 (0)"));
  EXPECT_TRUE(has_line(log, "40:Can't find mail " + std::to_string(a.number) + " (5000)"));
}

TEST_F(SendListTest, EmptyListSendsNothing) {
  write_list({});
  EXPECT_TRUE(sent().empty());
  // Stricter than the line before: even bytes that parse to no message would show here.
  EXPECT_TRUE(collected().empty());
}

TEST_F(SendListTest, TheRoomHeldBeforeIsCurrentAgain) {
  MsgLoc a = store("Ann", "Zed", "first");
  write_list({a});
  for (int i = 3; i <= 7; ++i) hostkit_add_room(host, "Room" + std::to_string(i));
  close_host();
  open_host(host);
  read_room(default_host(), 7);
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(default_host().cur_room, 7);
  // The number alone could be right while the buffer still held another room.
  EXPECT_EQ(default_host().roombuf.name(), "Room7");
}

}  // namespace
}  // namespace kvn::test
