// kvnhost post, mail, list, mailbox and check on host directories made by kvnhost init.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/host.h"
#include "common/hostfiles.h"
#include "common/records.h"
#include "common/tables.h"
#include "msgbase/msgfile.h"
#include "msgbase/userlog.h"
#include "msgbase/notice.h"
#include "msgbase/store.h"
#include "networker/networker.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace kvn::test {
namespace {

// Fixture that builds a fresh host directory for each test and runs the real kvnhost program on
// it, so the tests judge exit codes and printed text, and in some cases the files themselves.
struct KvnhostMessages : ::testing::Test {
  ScratchDir dir;
  std::string out;

  // Callers give only the subcommand and its arguments; the program path and host directory are
  // put in front. Each run replaces out, which is why a test can look for the absence of text that
  // an earlier run printed.
  int kvnhost(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {bin("kvnhost"), "-C", dir.file("host")});
    return run_capture(args, dir.path(), out, input);
  }
  void SetUp() override {
    // The store is kept tiny, 8 message sectors and 4 mail sectors of 128 bytes, so that a few
    // dozen short messages are enough to wrap it.
    ASSERT_EQ(run_capture({bin("kvnhost"), "init", dir.file("host"), "--id", "1-555-0100", "--name",
                           "Home", "--msg-sectors", "8", "--mail-sectors", "4"},
                          dir.path(), out),
              0)
        << out;
    // Later tests address these two by position: Chat is room record 3 and Bob is user record 1.
    ASSERT_EQ(kvnhost({"room", "add", "Chat"}), 0) << out;
    ASSERT_EQ(kvnhost({"user", "add", "Bob"}), 0) << out;
  }
  // Patches bytes of a host file in place.
  void patch(const std::string& name, uint64_t offset, const std::string& bytes) {
    // Update mode leaves the rest of the file as it is. A failed ASSERT here returns from this
    // helper only, and the calling test goes on.
    int fd = open_with_retries(dir.file("host/" + name), OpenMode::update);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_exact_at(fd, offset, bytes.data(), bytes.size()));
    close_file(fd);
  }
};

TEST_F(KvnhostMessages, PostThenListShowsTheMessage) {
  ASSERT_EQ(kvnhost({"post", "Chat", "--from", "Ann", "THIS IS A LOUD MESSAGE ABOUT MY IBM PC."}),
            0)
      << out;
  EXPECT_NE(out.find("Posted message 1 in Chat"), std::string::npos) << out;
  // The lower-case room name must still find Chat, and "-" takes the text from standard input.
  ASSERT_EQ(kvnhost({"post", "chat", "--from", "Zed", "-"}, "read from\nstandard input"), 0) << out;
  ASSERT_EQ(kvnhost({"list", "Chat"}), 0) << out;
  size_t first = out.find("#1 ");
  size_t second = out.find("#2 ");
  ASSERT_NE(first, std::string::npos) << out;
  ASSERT_NE(second, std::string::npos) << out;
  EXPECT_LT(first, second);  // newest last
  // Text typed all in capitals is stored in sentence case: LOUD becomes loud and PC becomes pc,
  // while IBM keeps its capitals.
  EXPECT_NE(out.find("from Ann\nThis is a loud message about my IBM pc.\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("from Zed\nread from\nstandard input\n"), std::string::npos) << out;
}

TEST_F(KvnhostMessages, MailThenMailboxShowsIt) {
  ASSERT_EQ(kvnhost({"mail", "--from", "Ann", "--to", "bob", "private words"}), 0) << out;
  ASSERT_EQ(kvnhost({"mailbox", "Bob"}), 0) << out;
  // The recipient was typed as "bob", yet the listing shows "Bob", the name as the user was added.
  EXPECT_NE(out.find("from Ann to Bob\nprivate words\n"), std::string::npos) << out;
  ASSERT_EQ(kvnhost({"list", "Chat"}), 0);
  EXPECT_EQ(out.find("private"), std::string::npos);
}

// Stored messages from peers may hold any bytes (the kit refuses them in what it stores itself, so
// here they are patched into the files as a peer's message would bring them).
TEST_F(KvnhostMessages, ListingsShowControlBytesEscapedAndKeepLines) {
  // '#' and '@' stand in for ESC and BEL. Each is a single byte, so swapping it later changes no
  // length or offset in the stored message.
  ASSERT_EQ(kvnhost({"post", "Chat", "--from", "Ev#[1mil", "-"}, "line one#[2J\nline two@"), 0) << out;
  ASSERT_EQ(kvnhost({"mail", "--from", "Ann", "--to", "bob", "-"}, "hi#]0;title@"), 0) << out;
  for (const char* name : {"krvnmsg.sys", "krvnmail.sys"}) {
    std::string bytes = read_file(dir.file(std::string("host/") + name));
    // Starting at 1024 keeps the patching away from the file header at offset 0.
    for (size_t i = 1024; i < bytes.size(); ++i) {
      if (bytes[i] == '#') patch(name, i, "\x1b");
      if (bytes[i] == '@') patch(name, i, "\x07");
    }
  }
  ASSERT_EQ(kvnhost({"list", "Chat"}), 0) << out;
  // The doubled backslashes match the four printable characters \x1b, not an ESC byte. The line
  // break inside the message must come through as a real one.
  EXPECT_NE(out.find("from Ev\\x1b[1mil\nline one\\x1b[2J\nline two\\x07\n"), std::string::npos)
      << out;
  ASSERT_EQ(kvnhost({"mailbox", "Bob"}), 0) << out;
  EXPECT_NE(out.find("hi\\x1b]0;title\\x07\n"), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

TEST_F(KvnhostMessages, RefusesWhatCannotBeStored) {
  const std::vector<std::vector<std::string>> bad = {
      {"post", "Nowhere", "--from", "Ann", "x"},
      {"post", "Mail", "--from", "Ann", "x"},
      {"post", "Chat", "--from", "An author name far too long", "x"},
      {"post", "Chat", "--from", "Ann", std::string(9000, 'x')},
      {"mail", "--from", "Ann", "--to", "Nobody", "x"},
      {"list", "Nowhere"},
      {"mailbox", "Nobody"},
  };
  for (const auto& args : bad) {
    EXPECT_NE(kvnhost(args), 0) << args[0] << " " << args[1];
    EXPECT_NE(out.find("kvnhost: "), std::string::npos) << out;
  }
  // The refused commands must also have left the files consistent.
  ASSERT_EQ(kvnhost({"check"}), 0) << out;
}

TEST_F(KvnhostMessages, CheckPassesOnABaseThatWrappedSeveralTimesAndFindsDamage) {
  // 1 KB of message circle and 512 bytes of mail: 30 posts and mails wrap both several times.
  for (int i = 0; i < 30; ++i) {
    // Each text is 89 or 90 bytes, 2690 over the 30 rounds, which is more than twice the message
    // circle and five times the mail file. The dots also end the number, so a search for "message
    // 1." cannot match message 11 or 19.
    std::string text = "message " + std::to_string(i) + std::string(80, '.');
    // Odd numbers go to Chat, so both message 1 and message 29, looked for below, belong to that
    // room.
    ASSERT_EQ(kvnhost({"post", i % 2 ? "Chat" : "Lobby", "--from", "Ann", text}), 0) << out;
    ASSERT_EQ(kvnhost({"mail", "--from", "Ann", "--to", "Bob", text}), 0) << out;
  }
  ASSERT_EQ(kvnhost({"check"}), 0) << out;
  EXPECT_NE(out.find("OK: "), std::string::npos);
  ASSERT_EQ(kvnhost({"list", "Chat"}), 0);
  EXPECT_NE(out.find("message 29"), std::string::npos) << out;
  EXPECT_EQ(out.find("message 1."), std::string::npos) << out;  // long overwritten

  MsgFileHeader h;
  std::string f = read_file(dir.file("host/krvnmsg.sys"));
  std::memcpy(h.data(), f.data(), 17);
  // The header now claims five more messages than were stored, which check can notice only by
  // comparing it with the messages themselves.
  h.set_newest_msg(h.newest_msg() + 5);
  patch("krvnmsg.sys", 0, std::string(reinterpret_cast<const char*>(h.data()), 17));
  EXPECT_NE(kvnhost({"check"}), 0);
  EXPECT_NE(out.find("the header says"), std::string::npos) << out;
  EXPECT_NE(out.find("problem(s) found"), std::string::npos) << out;
}

TEST_F(KvnhostMessages, CheckFindsAListPointingAtAMessageThatIsNotThere) {
  ASSERT_EQ(kvnhost({"post", "Chat", "--from", "Ann", "one"}), 0) << out;
  ASSERT_EQ(kvnhost({"post", "Chat", "--from", "Ann", "two"}), 0) << out;
  // Room 3's newest list entry (the last slot) gets a wrong sector.
  RoomRecord chat;
  std::string rooms = read_file(dir.file("host/krvnroom.sys"));
  std::memcpy(chat.data(), rooms.data() + 3 * RoomRecord::kSize, RoomRecord::kSize);
  ASSERT_GE(chat.msg_count(), 2);
  size_t last = chat.msg_count() - 1u;
  // List entries are 6 bytes each and start at byte 152 of the room record, with the sector in the
  // last two bytes, low byte first. The explicit length 2 keeps the zero byte, which a plain C
  // string would lose.
  patch("krvnroom.sys", 3 * RoomRecord::kSize + 152 + 6 * last + 4, std::string("\x05\x00", 2));
  EXPECT_NE(kvnhost({"check"}), 0);
  // Both messages are short enough to begin in sector 0, so 5 is certain to be wrong.
  EXPECT_NE(out.find("message 2 is at sector 0, not 5"), std::string::npos) << out;
}

TEST_F(KvnhostMessages, CheckFindsTablesOutOfStepWithTheRecordFiles) {
  ASSERT_EQ(kvnhost({"node", "add", "1-555-0199", "Far", "--dial", "ATDT127.0.0.1:1"}), 0) << out;
  // Passing here first shows that the failures below come from the patches alone.
  ASSERT_EQ(kvnhost({"check"}), 0) << out;
  // Length 5 includes the terminating zero, so the longer name still ends properly. Only the
  // record file changes; the table keeps "Far".
  patch("krvnnet.sys", 20, std::string("Near", 5));  // the name in node record 0
  patch("krvnlog.sys", 1 * UserLogRecord::kSize, std::string("Rob", 4));
  EXPECT_NE(kvnhost({"check"}), 0);
  EXPECT_NE(out.find("node 0 1-555-0199: the node table entry is not in step"), std::string::npos)
      << out;
  // The report names the user as the record file now has it, Rob, not as the index does.
  EXPECT_NE(out.find("user 1 Rob: the user index is not in step"), std::string::npos) << out;
}

TEST_F(KvnhostMessages, NegativeEventOfTheNetworkerAppearsInTheAideRoom) {
  setenv("KVN_COM1", "tcp:listen=127.0.0.1:0", 1);
  std::vector<std::string> args = {bin("KVNnetworker"), "no_such_mode"};
  // The networker has no -C here; it finds its files through the working directory. Its exit code
  // is not checked, only the notice it leaves.
  run_capture(args, dir.file("host"), out);
  ASSERT_EQ(kvnhost({"list", "Aide"}), 0) << out;
  EXPECT_NE(out.find("from KVNe KVNnetworker\nBad cmd arg \"no_such_mode\" - "), std::string::npos)
      << out;
  ASSERT_EQ(kvnhost({"check"}), 0) << out;
}

// The host stores while the networker runs, after the networker has read the headers; the
// networker's next store must come after the host's message, not over it.
struct BehindTheBack {
  const char* what;
  // The last element must be the message text, because the test searches the listing for it.
  std::vector<std::string> host_store;  // the kvnhost command the host stores with
  // Holds just a room or user name; the test runs mailbox for "Bob" and list for anything else.
  std::string list;                     // the kvnhost command that shows both messages
  void (*networker_store)();
  std::string networker_text;
};

void aide_notice_of_the_networker() { aide_notice(default_host(), "A notice of the networker."); }

// Delivers a mail to Bob inside the test process. Reading room 1 comes first because the store and
// link calls work on the host's current file, and the message is linked into Bob's record only
// after it has been stored.
void mail_delivered_by_the_networker() {
  read_room(default_host(), 1);
  UserLogRecord user_log;
  log_read(default_host(), user_log, 1);
  ASSERT_TRUE(mailbox_has_room(default_host(), user_log));
  // Empties the shared buffer so that no field of an earlier message ends up in this one.
  clear_message(default_host().msgbuf);
  copy_cstr(default_host().msgbuf.author, sizeof default_host().msgbuf.author, "Far Writer");
  copy_cstr(default_host().msgbuf.to, sizeof default_host().msgbuf.to, "Bob");
  copy_cstr(default_host().msgbuf.text, sizeof default_host().msgbuf.text, "Mail the networker delivered.");
  ASSERT_TRUE(msg_store(default_host(), cur_file(default_host()), default_host().msgbuf));
  msg_link(default_host(), cur_file(default_host()), default_host().msgbuf, &user_log, 1);
}

TEST_F(KvnhostMessages, AStoreOfTheNetworkerKeepsWhatTheHostStoredSinceTheHeadersWereRead) {
  const BehindTheBack cases[] = {
      {"an Aide-room notice", {"post", "Aide", "--from", "Cy", "The host posted this."}, "Aide",
       aide_notice_of_the_networker, "A notice of the networker."},
      {"a delivered mail", {"mail", "--from", "Cy", "--to", "Bob", "The host mailed this."},
       "Bob", mail_delivered_by_the_networker, "Mail the networker delivered."},
  };
  std::string host = dir.file("host");
  char cwd[4096];
  // The networker code opens its files relative to the working directory, so the test moves into
  // the host directory and has to come back after each case.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(chdir(host.c_str()), 0);
    // Both cases run in one process and share default_host(), so state from the previous round
    // must go.
    reset_run_state();
    open_host_data(default_host(), false);  // the table file stays, so the host kit can still store
    read_room(default_host(), 0);
    // Runs as a separate process, so the headers already held in this process are now out of date.
    // That is the situation under test.
    ASSERT_EQ(kvnhost(c.host_store), 0) << out;
    c.networker_store();
    // Notices may still be waiting at this point; they have to reach the room before the tables
    // are saved and the files closed.
    post_pending_notices(default_host());
    ASSERT_TRUE(save_tables(default_host(), false));  // as at the networker's exit
    host_files_close(default_host());
    ASSERT_EQ(chdir(cwd), 0);

    ASSERT_EQ(kvnhost({c.list == "Bob" ? "mailbox" : "list", c.list}), 0) << out;
    EXPECT_NE(out.find(c.host_store.back()), std::string::npos) << out;
    EXPECT_NE(out.find(c.networker_text), std::string::npos) << out;
    ASSERT_EQ(kvnhost({"check"}), 0) << out;
  }
}

}  // namespace
}  // namespace kvn::test
