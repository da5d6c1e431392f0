// kvnhost recover: a host directory left without its table file, by a killed networker or by a
// store that was cut off half-way, made whole again so that `kvnhost check` passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/host.h"
#include "common/hostfiles.h"
#include "common/netlog.h"
#include "common/tables.h"
#include "msgbase/msgfile.h"
#include "msgbase/notice.h"
#include "msgbase/store.h"
#include "platform/platform.h"
#include "support/test_support.h"
#include "tools/hostkit/hostkit.h"

namespace kvn {
namespace {

using test::bin;
using test::read_file;

constexpr int kChat = 3;

class RecoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host = dir.file("host");
    HostOptions o;
    o.id = "1-555-0100";
    o.name = "Alpha";
    o.msg_sectors = 8;  // a small circle, so a few messages wrap it
    o.calllog_enabled = true;
    o.calllog_slots = 4;
    hostkit_init(host, o);
    ASSERT_EQ(kvnhost({"room", "add", "Chat"}), 0) << out;
    ASSERT_EQ(kvnhost({"user", "add", "Bob"}), 0) << out;
    ASSERT_EQ(kvnhost({"node", "add", "1-555-0200", "Bravo"}), 0) << out;
    table = read_file(host + "/" + kTableFile);
  }
  int kvnhost(std::vector<std::string> args) {
    args.insert(args.begin(), {bin("kvnhost"), "-C", host});
    return test::run_capture(args, dir.path(), out);
  }
  void post(int n, size_t length) {
    for (int i = 0; i < n; ++i) {
      std::string text = "m" + std::to_string(posted++) + " " + std::string(length, 'x');
      ASSERT_EQ(kvnhost({"post", "Chat", "--from", "Ann", text}), 0) << out;
    }
  }
  // As the networker leaves it: the table set aside under the copy's name.
  void lose_table() { ASSERT_TRUE(rename_file(host + "/" + kTableFile, host + "/" + kTableKeepFile)); }
  // The numbers of the "mN " texts in a listing, in order.
  static std::vector<int> marks(const std::string& listing) {
    std::vector<int> out;
    for (size_t at = listing.find("\nm"); at != std::string::npos; at = listing.find("\nm", at + 1)) {
      out.push_back(std::atoi(listing.c_str() + at + 2));
    }
    return out;
  }
  std::string listed() {
    EXPECT_EQ(kvnhost({"list", "Chat"}), 0) << out;
    return out;
  }

  test::ScratchDir dir;
  std::string host, table, out;
  int posted = 0;
};

TEST_F(RecoverTest, KilledWaitingNetworkerLeavesAHostThatRecoverMakesWhole) {
  post(2, 10);
  table = read_file(host + "/" + kTableFile);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (chdir(host.c_str()) != 0) _exit(126);
    setenv("KVN_COM1", "tcp:listen=127.0.0.1:0", 1);
    execl(bin("KVNnetworker").c_str(), "KVNnetworker", "10", static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 400 && file_exists(host + "/" + kTableFile); ++i) usleep(25000);
  ASSERT_FALSE(file_exists(host + "/" + kTableFile));
  EXPECT_NE(kvnhost({"recover"}), 0);  // the networker still holds the directory
  EXPECT_NE(out.find("a networker is running"), std::string::npos) << out;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);

  EXPECT_NE(kvnhost({"check"}), 0);
  EXPECT_NE(out.find("kvnhost recover"), std::string::npos) << out;
  ASSERT_EQ(kvnhost({"recover"}), 0) << out;
  EXPECT_EQ(read_file(host + "/" + kTableFile), table);  // the run had changed nothing
  ASSERT_EQ(kvnhost({"check"}), 0) << out;
  EXPECT_NE(listed().find("m1 "), std::string::npos);
  ASSERT_EQ(kvnhost({"recover"}), 0) << out;
  EXPECT_NE(out.find("nothing to recover"), std::string::npos) << out;
}

// Without the kept copy the own id and name come from the sysop; the rest from the data files.
TEST_F(RecoverTest, WithoutACopyTheOwnIdAndNameAreAskedFor) {
  post(1, 10);
  remove_file(host + "/" + kTableFile);
  remove_file(host + "/" + kTableKeepFile);
  EXPECT_NE(kvnhost({"recover"}), 0);
  EXPECT_NE(out.find("--id"), std::string::npos) << out;
  ASSERT_EQ(kvnhost({"recover", "--id", "1-555-0100", "--name", "Alpha"}), 0) << out;
  ASSERT_EQ(kvnhost({"check"}), 0) << out;
  EXPECT_NE(listed().find("m0 "), std::string::npos);
  ASSERT_EQ(kvnhost({"nodes"}), 0) << out;
  EXPECT_NE(out.find("Bravo"), std::string::npos) << out;
  ASSERT_EQ(kvnhost({"users"}), 0) << out;
  EXPECT_NE(out.find("Bob"), std::string::npos) << out;
  // Everything the table holds that a data file holds too comes back as it was.
  std::string now = read_file(host + "/" + kTableFile);
  ASSERT_EQ(now.size(), table.size());
  std::string out_of_host;
  setenv("KVN_COM1", "tcp:listen=127.0.0.1:0", 1);
  EXPECT_EQ(test::run_capture({bin("KVNnetworker"), "callout"}, host, out_of_host), 0) << out_of_host;
  EXPECT_NE(out_of_host.find("Net start"), std::string::npos) << out_of_host;
}

// A krvntabl.bak that came from elsewhere (received before received files were kept from the host's
// names) is never what a recovery starts from while the networker's own kept copy is there; a host
// whose networker kept only krvntabl.bak still recovers from it.
TEST_F(RecoverTest, TheKeptCopyIsTakenBeforeAnyKrvntablBak) {
  HostOptions evil;
  evil.id = "1-555-0666";
  evil.name = "Evil";
  hostkit_init(dir.file("evil"), evil);
  test::write_file(host + "/" + kOldTableKeepFile, read_file(dir.file("evil/krvntabl.sys")));
  lose_table();
  ASSERT_EQ(kvnhost({"recover"}), 0) << out;
  EXPECT_NE(out.find(std::string("configuration from ") + kTableKeepFile), std::string::npos) << out;
  EXPECT_EQ(read_file(host + "/" + kTableFile), table);

  test::write_file(host + "/" + kOldTableKeepFile, table);
  remove_file(host + "/" + kTableKeepFile);
  remove_file(host + "/" + kTableFile);
  ASSERT_EQ(kvnhost({"recover"}), 0) << out;
  EXPECT_NE(out.find("configuration from krvntabl.bak"), std::string::npos) << out;
  EXPECT_EQ(read_file(host + "/" + kTableFile), table);
}

// A store cut off at each of its steps, in a base that has wrapped: the message being stored is
// counted when it was linked already and dropped otherwise; every other message stays.
TEST_F(RecoverTest, StoreCutOffAtEachStepIsPutRight) {
  enum Cut { sectors_written, stored_not_linked, linked_header_old };
  struct Case { const char* what; Cut cut; size_t keep_sectors; bool kept; } cases[] = {
      {"cut after the first sector of three", sectors_written, 1, false},
      {"cut after two sectors of three", sectors_written, 2, false},
      {"stored, not yet linked", stored_not_linked, 0, false},
      {"linked, header not yet written", linked_header_old, 0, true},
  };
  post(7, 200);  // 8 sectors: the circle has wrapped
  std::string msg_file = host + "/" + kMsgFile;
  const std::string base = read_file(msg_file);
  const std::string rooms = read_file(host + "/" + kRoomFile);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::write_file(msg_file, base);
    test::write_file(host + "/" + kRoomFile, rooms);
    ASSERT_EQ(kvnhost({"check"}), 0) << out;
    std::string before_list = listed();
    hostkit_view(host, [&] {
      default_host().msgs.fd = open_with_retries(kMsgFile, OpenMode::update);
      default_host().mail.fd = open_with_retries(kMailFile, OpenMode::update);
      default_host().files.room = open_with_retries(kRoomFile, OpenMode::update);
      default_host().files.log = open_with_retries(kLogFile, OpenMode::update);
      msgbase_reset(default_host());
      notice_reset(default_host());
      read_room(default_host(), kChat);
      MsgFileHeader old_header = default_host().msgs.hdr;
      clear_message(default_host().msgbuf);
      copy_cstr(default_host().msgbuf.author, sizeof default_host().msgbuf.author, "Cut");
      copy_cstr(default_host().msgbuf.room, sizeof default_host().msgbuf.room, "Chat");
      std::string text = "cutoff " + std::string(300, 'y');
      copy_cstr(default_host().msgbuf.text, sizeof default_host().msgbuf.text, text.c_str());
      unsigned first = default_host().msgs.hdr.write_sector();
      ASSERT_TRUE(msg_store(default_host(), cur_file(default_host()), default_host().msgbuf));
      if (c.cut == sectors_written) {
        // The sectors the store had not flushed yet still hold what was there.
        for (unsigned k = c.keep_sectors; k < 4; ++k) {
          unsigned sector = (first + k) % default_host().msgs.hdr.sector_count();
          size_t at = (8 + sector) * kSectorSize;
          write_exact_at(default_host().msgs.fd, at, base.data() + at, kSectorSize);
        }
      } else if (c.cut == linked_header_old) {
        msg_link(default_host(), cur_file(default_host()), default_host().msgbuf, nullptr, -1);
        hdr_write(default_host(), default_host().msgs.fd, old_header);
      }
      host_files_close(default_host());
    });
    lose_table();
    ASSERT_EQ(kvnhost({"recover"}), 0) << out;
    ASSERT_EQ(kvnhost({"check"}), 0) << out;
    std::string after_list = listed();
    EXPECT_EQ(after_list.find("cutoff") != std::string::npos, c.kept) << after_list;
    // What the store overwrote is gone, oldest first; every message after it is still listed.
    std::vector<int> before = marks(before_list), after = marks(after_list);
    ASSERT_LE(after.size(), before.size());
    EXPECT_TRUE(std::equal(after.begin(), after.end(), before.end() - static_cast<long>(after.size())));
    EXPECT_GE(after.size(), 2u);
  }
}

}  // namespace
}  // namespace kvn
