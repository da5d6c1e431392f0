// Storing messages and reading them back: every field, the circle, room lists and mailboxes.
#include <gtest/gtest.h>

#include "common/host.h"
#include "msgbase_fixture.h"
#include "msgbase/userlog.h"

namespace kvn::test {
namespace {

// Drives the message base through its store, link and find steps and compares what comes back with
// what went in, first from a table of field cases, then byte by byte in the file. The tests share
// one host object: a message is filled into its msgbuf, stored into the current room, and found
// again by the number and sector the store returned, overwriting msgbuf. Later tests shrink the
// circle to force wrapping, follow mail into a user's log record, and end with the text clean-up
// and room name lookup. Because msgbuf is reused, each message is built after a clear.
struct FieldCase {
  const char* name;
  // Runs on a cleared msgbuf before the store; check runs after the message has been read back
  // into the same buffer. Both are plain function pointers, so the lambdas in the table can't
  // capture anything.
  void (*fill)();
  void (*check)();
};

const FieldCase kFieldCases[] = {
    {"every field",
     [] {
       SETF(author, "Ann Author");
       SETF(room, "Chat");
       SETF(to, "Bob");
       SETF(nodeName, "Far Node");
       SETF(orig_id, "1-555-0199");
       SETF(Q, "Quux");
       SETF(X, "xtra");
       SETF(text, "Hello there, this is a test.");
       default_host().msgbuf.date = 18000;
       default_host().msgbuf.time = 20000;
       default_host().msgbuf.srcId = 777;
     },
     [] {
       EXPECT_STREQ(default_host().msgbuf.author, "Ann Author");
       EXPECT_STREQ(default_host().msgbuf.room, "Chat");
       EXPECT_STREQ(default_host().msgbuf.to, "Bob");
       EXPECT_STREQ(default_host().msgbuf.nodeName, "Far Node");
       EXPECT_STREQ(default_host().msgbuf.orig_id, "1-555-0199");
       EXPECT_STREQ(default_host().msgbuf.Q, "Quux");
       EXPECT_STREQ(default_host().msgbuf.X, "xtra");
       EXPECT_STREQ(default_host().msgbuf.text, "Hello there, this is a test.");
       EXPECT_EQ(default_host().msgbuf.date, 18000);
       EXPECT_EQ(default_host().msgbuf.time, 20000);
       EXPECT_EQ(default_host().msgbuf.srcId, 777u);
       // Not set by fill, so this shows that a flag left out of the message reads back as zero.
       EXPECT_EQ(default_host().msgbuf.anonymous, 0);
     }},
    {"anonymous, nothing else", [] { default_host().msgbuf.anonymous = 1; },
     [] {
       EXPECT_EQ(default_host().msgbuf.anonymous, 1);
       EXPECT_STREQ(default_host().msgbuf.author, "");
       EXPECT_STREQ(default_host().msgbuf.room, "");
       EXPECT_STREQ(default_host().msgbuf.text, "");
       EXPECT_EQ(default_host().msgbuf.date, 0);
     }},
    {"origin without srcId takes its own number",
     [] {
       // Only orig_id is given, no srcId. Earlier cases have already used up numbers in the same
       // base, so the check compares with msgNo and not with a fixed number.
       SETF(orig_id, "1-555-0100");
       SETF(text, "x");
     },
     [] { EXPECT_EQ(default_host().msgbuf.srcId, default_host().msgbuf.msgNo); }},
    {"&L is stored as All Local Systems", [] { SETF(Q, "&l"); },
     [] { EXPECT_STREQ(default_host().msgbuf.Q, "All Local Systems"); }},
    {"srcId of two halves", [] { default_host().msgbuf.srcId = 3 * 65536 + 17; },
     [] { EXPECT_EQ(default_host().msgbuf.srcId, 3u * 65536 + 17); }},
    {"CR in the text reads back as LF", [] { SETF(text, "one\rtwo\r"); },
     [] { EXPECT_STREQ(default_host().msgbuf.text, "one\ntwo\n"); }},
    {"path is never stored",
     [] {
       SETF(path, "a!b!c");
       SETF(text, "t");
     },
     [] { EXPECT_STREQ(default_host().msgbuf.path, ""); }},
    {"0xFF dropped from every field",
     [] {
       // 0xFF marks the start of a message in the file, so one stored inside a value would look to
       // a reader like the next message.
       SETF(author,
            "A\xff"
            "nn");
       // The literal has to be split here: a hex escape takes in every hex digit after it, so the
       // "a" of "at" would become part of the escape.
       SETF(room,
            "Ch\xff"
            "at");
       // A value of nothing but 0xFF becomes empty.
       SETF(X, "\xff");
       SETF(text, "te\xffxt");
     },
     [] {
       EXPECT_STREQ(default_host().msgbuf.author, "Ann");
       EXPECT_STREQ(default_host().msgbuf.room, "Chat");
       EXPECT_STREQ(default_host().msgbuf.X, "");
       EXPECT_STREQ(default_host().msgbuf.text, "text");
     }},
};

TEST_F(MsgBaseTest, EveryFieldReadsBackAsStored) {
  for (const auto& c : kFieldCases) {
    SCOPED_TRACE(c.name);
    // Without this, fields set by the previous case would be stored again with this one.
    clear_message(default_host().msgbuf);
    c.fill();
    MsgLoc at = store_in(kChat);
    // The link has emptied these two in msgbuf, so the values check() sees for them must come from
    // the file.
    EXPECT_STREQ(default_host().msgbuf.to, "");  // cleared by the link
    EXPECT_STREQ(default_host().msgbuf.Q, "");
    msg_find(cur_file(default_host()), default_host().msgbuf, at.number, at.sector);
    // If the find missed, check() would compare some other content; the assert ends the whole
    // test, not just this case.
    ASSERT_EQ(default_host().msgbuf.msgNo, at.number);
    c.check();
  }
}

TEST_F(MsgBaseTest, StoredBytesAreTheHostsForm) {
  read_room(default_host(), kChat);
  clear_message(default_host().msgbuf);
  // Dates are written in hex digits: 0x1234 must appear in the file as d1234.
  default_host().msgbuf.date = 0x1234;
  SETF(room, "Chat");
  SETF(author, "Al");
  SETF(text, "hi");
  default_host().msgbuf.srcId = 9;
  store_in(kChat);
  std::string f = read_file(kMsgFile);
  // Start byte, number, then fields of one letter and a value, each closed by a NUL, with the text
  // last. The literal is split after the start byte because the digit 1 would otherwise join the
  // hex escape.
  std::string expect = bytes(
      "\xff"
      "1\0d1234\0RChat\0AAl\0S9\0Mhi\0");
  // Sector 0 begins 1024 bytes into the file, and the first message of a new base starts there.
  EXPECT_EQ(f.substr(1024, expect.size()), expect);
  EXPECT_EQ(default_host().msgs.hdr.newest_msg(), 1u);
  EXPECT_EQ(default_host().msgs.hdr.write_sector(), 0);
  // The next message would start right behind the closing NUL; messages are not padded to a
  // sector.
  EXPECT_EQ(default_host().msgs.hdr.write_offset(), expect.size());
  MsgFileHeader on_disk;
  std::memcpy(on_disk.data(), f.data(), 17);
  // The header in memory and the one at the front of the file must agree after a store.
  EXPECT_EQ(on_disk.b, default_host().msgs.hdr.b);
}

TEST_F(MsgBaseTest, ValueLongerThanItsFieldIsCutAndTheNextFieldStillRead) {
  // Written by a host with wider fields: the reader keeps 19 characters and goes on.
  std::string m = bytes(
      "\xff"
      "5\0A"
      "abcdefghijklmnopqrstuvwxyz\0Nnode\0Mtext\0");
  // Written straight into sector 0, past the store, so the header knows nothing of it. The find
  // still works because it is told the sector.
  ASSERT_TRUE(write_exact_at(default_host().msgs.fd, 1024, m.data(), m.size()));
  read_room(default_host(), kChat);
  msg_find(cur_file(default_host()), default_host().msgbuf, 5, 0);
  ASSERT_EQ(default_host().msgbuf.msgNo, 5u);
  // a to s is 19 characters. The rest, t to z, must be skipped up to its NUL, or the node name
  // after it would be misread.
  EXPECT_STREQ(default_host().msgbuf.author, "abcdefghijklmnopqrs");
  EXPECT_STREQ(default_host().msgbuf.nodeName, "node");
  EXPECT_STREQ(default_host().msgbuf.text, "text");
}

TEST_F(MsgBaseTest, MessageWithoutTextEndsAtTheNextStartByte) {
  std::string m = bytes(
      "\xff"
      "7\0AAl\0\xff"
      "8\0ABo\0Mb\0");
  ASSERT_TRUE(write_exact_at(default_host().msgs.fd, 1024, m.data(), m.size()));
  read_room(default_host(), kChat);
  ASSERT_TRUE(msg_position(cur_file(default_host()), 0, 0));
  ASSERT_TRUE(msg_read(cur_file(default_host()), default_host().msgbuf));
  EXPECT_EQ(default_host().msgbuf.msgNo, 7u);
  EXPECT_STREQ(default_host().msgbuf.author, "Al");
  // The first read had no text field to stop at and ended on the 0xFF. That byte must still count
  // as the start of message 8, or this read would miss it.
  ASSERT_TRUE(msg_read(cur_file(default_host()), default_host().msgbuf));
  EXPECT_EQ(default_host().msgbuf.msgNo, 8u);
  EXPECT_STREQ(default_host().msgbuf.text, "b");
}

struct SmallBase : MsgBaseTest {
  void SetUp() override {
    // Set before make_base so that the base is made with four sectors of 128 bytes. This SetUp
    // replaces the one of MsgBaseTest and does not call it.
    msg_sectors = 4;
    make_base();
  }
};

TEST_F(SmallBase, MessageRunningPastTheLastSectorContinuesAtSectorZero) {
  read_room(default_host(), kChat);
  MsgFileHeader h = default_host().msgs.hdr;
  h.set_write_sector(3);
  h.set_write_offset(100);
  // Only the header in the file is changed; the store has to take its write position from there,
  // which the sector check below confirms.
  set_header(default_host().msgs.fd, h);
  clear_message(default_host().msgbuf);
  std::string text(200, 'w');
  SETF(text, text);
  MsgLoc at = store_in(kChat);
  EXPECT_EQ(at.sector, 3);
  // The sum is 317 bytes counted from the start of sector 3, which is two whole sectors and 61
  // bytes; 3 + 2 wraps round four sectors to 1.
  EXPECT_EQ(default_host().msgs.hdr.write_sector(), 1);  // 100 + 3 + 7 + 5 + 202 bytes from 3/100
  msg_find(cur_file(default_host()), default_host().msgbuf, at.number, at.sector);
  ASSERT_EQ(default_host().msgbuf.msgNo, at.number);
  EXPECT_EQ(std::string(default_host().msgbuf.text), text);
}

TEST_F(SmallBase, OverwritingStartBytesAdvancesOldestAndKeepsListsWindowed) {
  // 512 bytes of circle; messages of about 100 bytes wrap it every five.
  std::vector<MsgLoc> stored;
  for (int i = 0; i < 23; ++i) {
    clear_message(default_host().msgbuf);
    SETF(room, "Chat");
    SETF(text, "message " + std::to_string(i) + std::string(80, '.'));
    // Kept in order from index 0, so message n is stored[n - 1].
    stored.push_back(store_in(kChat));
  }
  // Message n takes 100 + digits(n) + digits(n - 1) bytes: 9 of 102, one of 103, 13 of 104, 2373 in
  // all. The write position is 2373 - 4 * 512 = 325 = 2/69. A start byte is overwritten once the
  // writer is 512 bytes past it: messages 1 to 19 (19 starts at 1853, below 2373 - 512), so the
  // oldest is 20.
  EXPECT_EQ(default_host().msgs.hdr.newest_msg(), 23u);
  EXPECT_EQ(default_host().msgs.hdr.oldest_msg(), 20u);
  EXPECT_EQ(default_host().msgs.hdr.write_sector(), 2);
  EXPECT_EQ(default_host().msgs.hdr.write_offset(), 69);
  // Every message from oldestMsg on can be found; every older one is gone.
  for (const auto& at : stored) {
    msg_find(cur_file(default_host()), default_host().msgbuf, at.number, at.sector);
    if (at.number >= default_host().msgs.hdr.oldest_msg()) {
      EXPECT_EQ(default_host().msgbuf.msgNo, at.number);
    } else {
      EXPECT_NE(default_host().msgbuf.msgNo, at.number);
    }
  }
  // The room list is a window over the newest eight, oldest first.
  read_room(default_host(), kChat);
  ASSERT_EQ(default_host().roombuf.msg_count(), 8);
  for (int i = 0; i < 8; ++i) {
    // Index 15 is message 16, so the list holds 16 to 23. Messages 16 to 19 are already
    // overwritten but stay listed: an entry in a room list is no proof that the message can still
    // be found.
    EXPECT_EQ(default_host().roombuf.msg(i).number, stored[15 + i].number);
    EXPECT_EQ(default_host().roombuf.msg(i).sector, stored[15 + i].sector);
  }
  EXPECT_EQ(default_host().roomtab[kChat].newest(), 23u);
  EXPECT_EQ(default_host().roomtab[kChat].high(), 23u);
}

TEST_F(SmallBase, OneMessageOverwritingTwoStartsAddsTwo) {
  for (int i = 0; i < 5; ++i) post(kChat, "a", std::string(60, 'x'));  // 5 x 72 bytes
  MsgFileHeader h = default_host().msgs.hdr;
  h.set_write_sector(0);
  // Puts the writer back on top of the first message, with the oldest number left as it was.
  h.set_write_offset(0);
  set_header(default_host().msgs.fd, h);
  uint32_t oldest = default_host().msgs.hdr.oldest_msg();
  // With the 12 bytes around a short text, as in 60 + 12 = 72 above, this takes 112 bytes: past
  // the start at 72, short of the one at 144.
  post(kChat, "b", std::string(100, 'y'));  // covers the starts at 0 and 72
  EXPECT_EQ(default_host().msgs.hdr.oldest_msg(), oldest + 2);
}

TEST_F(MsgBaseTest, HighChangesOnlyAboveTheAideRoom) {
  for (int room : {0, 2, kChat}) {
    SCOPED_TRACE(room);
    read_room(default_host(), room);
    default_host().roombuf.set_high(0);
    post(room, "a", "b");
    read_room(default_host(), room);
    // In rooms 0 to 2 the mark stays at the 0 set above; in a higher room it follows the newest
    // message.
    EXPECT_EQ(default_host().roombuf.high(), room > 2 ? default_host().msgs.hdr.newest_msg() : 0u);
    // The last slot of the list holds the newest message, whichever room it is.
    EXPECT_EQ(default_host().roombuf.msg(list_size - 1).number, default_host().msgs.hdr.newest_msg());
  }
}

TEST_F(MsgBaseTest, MailGoesToTheRecipientsMailbox) {
  clear_message(default_host().msgbuf);
  SETF(author, "Ann");
  SETF(to, "User2");
  SETF(text, "private");
  // Room 1 is the mail room, and 2 is the log record of the recipient.
  MsgLoc at = store_in(1, 2);
  EXPECT_EQ(default_host().mail.hdr.newest_msg(), 1u);
  // Mail is numbered in its own file with its own header, so the room messages' count does not
  // move.
  EXPECT_EQ(default_host().msgs.hdr.newest_msg(), 0u);
  UserLogRecord u;
  log_read(default_host(), u, 2);
  EXPECT_EQ(u.mail_number(0), at.number);
  EXPECT_EQ(u.mail_sector(0), at.sector);
  msg_find(cur_file(default_host()), default_host().msgbuf, u.mail_number(0), u.mail_sector(0));
  EXPECT_EQ(default_host().msgbuf.msgNo, at.number);
  EXPECT_STREQ(default_host().msgbuf.to, "User2");
  // Sector 0 of the room message file is still all zeros: no private text was written there.
  EXPECT_EQ(std::string(read_file(kMsgFile), 1024, 128), std::string(128, '\0'));
}

TEST_F(MsgBaseTest, MailWithoutRecipientStillTakesItsNumber) {
  read_room(default_host(), 1);
  clear_message(default_host().msgbuf);
  SETF(text, "lost?");
  ASSERT_TRUE(msg_store(default_host(), cur_file(default_host()), default_host().msgbuf));
  // Store and link are called separately here so that the link can be given no recipient. The
  // store has already used number 1 by then, hence the 2 below.
  msg_link(default_host(), cur_file(default_host()), default_host().msgbuf, nullptr, -1);
  EXPECT_TRUE(logged("?mail null/error"));
  clear_message(default_host().msgbuf);
  SETF(text, "next");
  MsgLoc next = store_in(1, 1);
  EXPECT_EQ(next.number, 2u);
  msg_find(cur_file(default_host()), default_host().msgbuf, next.number, next.sector);
  EXPECT_EQ(default_host().msgbuf.msgNo, 2u);
  EXPECT_STREQ(default_host().msgbuf.text, "next");
}

TEST_F(MsgBaseTest, MailboxRoomDropsOverwrittenMail) {
  MsgFileHeader h = default_host().mail.hdr;
  h.set_oldest_msg(10);
  set_header(default_host().mail.fd, h);
  UserLogRecord u;
  u.set_mail_number(0, 3);  // overwritten
  u.set_mail_number(1, 4);  // overwritten
  u.set_mail_number(2, 12);
  u.set_mail_sector(2, 5);
  // Entries below the oldest number, here 3 and 4 against 10, are dropped and the rest move up
  // with their sectors, so 12 goes from slot 2 to slot 0.
  EXPECT_TRUE(mailbox_has_room(default_host(), u));
  EXPECT_EQ(u.mail_number(0), 12u);
  EXPECT_EQ(u.mail_sector(0), 5);
  EXPECT_EQ(u.mail_number(1), 0u);

  UserLogRecord full;
  for (int i = 0; i < 63; ++i) full.set_mail_number(i, 20 + i);
  EXPECT_FALSE(mailbox_has_room(default_host(), full));  // slot 63 is not counted

  // mailbox_add takes the first free or overwritten slot, else slot 63.
  full.set_mail_number(63, 99);
  // Set in memory only: mailbox_add takes the number of the new mail from the header held by the
  // host.
  default_host().mail.hdr.set_newest_msg(200);
  mailbox_add(default_host(), full, 3);
  EXPECT_EQ(full.mail_number(63), 200u);
  // 2 is below the oldest number 10, so slot 5 counts as overwritten and is used before slot 63.
  full.set_mail_number(5, 2);
  default_host().mail.hdr.set_newest_msg(201);
  mailbox_add(default_host(), full, 3);
  EXPECT_EQ(full.mail_number(5), 201u);
  UserLogRecord disk;
  log_read(default_host(), disk, 3);
  // mailbox_add also writes the record to the user log.
  EXPECT_EQ(disk.b, full.b);
}

struct CapsCase {
  const char* in;
  const char* out;
};

TEST(FixCaps, NormalisesShoutingAndTheSpecialWords) {
  // Long text that is mostly capitals is put into sentence case; shorter text keeps its case. The
  // special words are mended either way, next to a comma but not next to a hyphen.
  const CapsCase cases[] = {
      {"THIS TEXT IS ALL CAPITALS X", "This text is all capitals x"},  // 27 bytes
      {"ABCDEFGHIJ KLMNOPQRS TUVW", "ABCDEFGHIJ KLMNOPQRS TUVW"},      // 25 bytes: words only
      {"HELLO. WORLD? YES! NO", "HELLO. WORLD? YES! NO"},
      {"SHOUTING AT THE IBM BBS. AND DEC TOO!", "Shouting at the IBM BBS. And DEC too!"},
      {"i like ibm, bbs and dec on korvane", "I like IBM, BBS and DEC on Korvane"},
      {"ibm-pc and -ibm stay", "ibm-pc and -ibm stay"},
      {"this is fine.", "this is fine."},
      {"", ""},
      {"IT IS. \n  next LINE", "IT IS. \n  next LINE"},
      {"ALL CAPS FIRST LINE IS HERE.\n  next line", "All caps first line is here.\n  Next line"},
  };
  for (const auto& c : cases) {
    char buf[128];
    copy_cstr(buf, sizeof buf, c.in);
    fix_caps(buf);
    EXPECT_STREQ(buf, c.out) << c.in;
  }
}

TEST(FixCaps, ThresholdIsSeventyFiveCapitalsPerHundredSmall) {
  // 75 capitals and 100 small letters: not sentence-cased; 76: sentence-cased.
  for (int caps : {75, 76}) {
    std::string t = std::string(static_cast<size_t>(caps), 'Q') + std::string(100, 'z');
    std::vector<char> buf(t.begin(), t.end());
    // fix_caps works in place on a NUL-terminated string, so the copy needs its own terminator.
    buf.push_back('\0');
    fix_caps(buf.data());
    bool changed = std::string(buf.data()) != t;
    EXPECT_EQ(changed, caps == 76) << caps;
  }
}

}  // namespace
}  // namespace kvn::test

namespace kvn::test {
namespace {

TEST(FindRoomTest, WholeNameWinsAndSeveralPartialMatchesAreAmbiguous) {
  tables_reset(default_host());
  const char* names[] = {"Lobby", "Mail", "Aide", "Files", "Old Files", "Tech Talk", "Talk", ""};
  default_host().roomtab.assign(8, RoomTabEntry{});
  for (size_t i = 0; i < 8; ++i) {
    default_host().roomtab[i].set_name(names[i]);
    // The last entry, with an empty name, is left out of use.
    if (names[i][0]) default_host().roomtab[i].set_flags(kRoomInUse);
  }
  struct Case {
    const char* name;
    bool unique;
    int room;
  };
  const Case cases[] = {
      {"files", true, 3},     // whole name, after the partial match it wins over
      {"old", true, 4},       // a single partial match
      {"TALK", true, 6},      // whole match found after a partial one
      {"a", true, -1},        // several partial, no whole match
      {"a", false, 1},        // not unique: the first room that holds it
      {"nowhere", true, -1},
      {"nowhere", false, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_room(default_host(), c.name, c.unique), c.room) << c.name << " unique=" << c.unique;
  }
  default_host().roomtab[3].set_flags(0);  // a room not in use is never found
  // With room 3 gone, "Old Files" is the only room that holds the word, so the partial match is
  // unique.
  EXPECT_EQ(find_room(default_host(), "files", true), 4);
}

}  // namespace
}  // namespace kvn::test
