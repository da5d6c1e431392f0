/*
 * Checks loading and saving of the table file, which holds the configuration and the log, room,
 * event and node tables behind a 12-byte header. With true, load_tables moves the file aside and
 * save_tables writes a new one; with false, the load leaves it in place. Failed loads end the
 * process, so they run in a child through load_to_stderr, and the parent then looks at the files
 * left behind. The last tests cover single room records and path joining.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/host.h"
#include "common/host_fixture.h"
#include "common/tables.h"
#include "platform/platform.h"

namespace kvn {
namespace {

using test::HostSpec;
using test::make_host;
using test::read_file;
using test::write_file;

class TablesTest : public ::testing::Test {
 protected:
  test::ScratchDir dir;
};

void load_to_stderr() {
  // EXPECT_EXIT matches its pattern against stderr only, so stdout is sent there too.
  dup2(2, 1);
  test::as_program([] { load_tables(default_host(), true); });
  // Reached only if the load did not end the process; status 9 then fails the expected status 2.
  _exit(9);
}

TEST_F(TablesTest, RoundTripIsByteForByte) {
  make_host(HostSpec{});
  std::string table = read_file(kTableFile);
  std::string users = read_file(kUserFile);
  tables_reset(default_host());
  // Set after the reset and before the load, so that finding 7 afterwards proves the load did not
  // take the marker from the file.
  default_host().cfg.set_runner_marker(7);
  ASSERT_TRUE(load_tables(default_host(), true));
  EXPECT_FALSE(file_exists(kTableFile));
  EXPECT_EQ(read_file(kTableKeepFile), table);  // set aside for a recovery, not lost
  EXPECT_EQ(default_host().cfg.runner_marker(), 7);  // the byte in the file is the last runner's
  EXPECT_EQ(default_host().nettab.size(), 2u);
  EXPECT_EQ(default_host().roomtab[1].name(), "Mail");
  EXPECT_EQ(default_host().user_names[0].name(), "Sysop");
  EXPECT_EQ(default_host().dsz_record.text(), "dsz");
  EXPECT_EQ(default_host().msgs.hdr.sector_count(), 8);
  default_host().cfg.set_runner_marker(0);  // the fixture wrote 0 there
  ASSERT_TRUE(save_tables(default_host(), true));
  EXPECT_EQ(read_file(kTableFile), table);
  EXPECT_EQ(read_file(kUserFile), users);
  // No temporary file may remain once the new table has its final name.
  EXPECT_FALSE(file_exists(std::string(kTableFile) + ".new"));
}

TEST_F(TablesTest, LayoutWithoutNodeTableOrEvents) {
  struct Case { bool node_table; uint8_t events; } cases[] = {{false, 2}, {true, 0}, {false, 0}};
  for (const auto& c : cases) {
    HostSpec s;
    s.node_table = c.node_table;
    s.events = c.events;
    make_host(s);
    std::string table = read_file(kTableFile);
    // The sections in file order, ending where the last three 64-byte records begin. With two
    // events and no node table this is 2651; with a node table and no events, 3281.
    size_t dsz_at = 12 + 854 + 1493 + 128 + 4 * 5 + 4 * 34 + c.events * 4 + (c.node_table ? 2 * 319 : 0);
    ASSERT_EQ(table.size(), dsz_at + 3 * 64);
    // The explicit length keeps the NUL in the comparison, so a longer name starting with "dsz"
    // would not match.
    EXPECT_EQ(table.substr(dsz_at, 4), std::string("dsz\0", 4));
    tables_reset(default_host());
    ASSERT_TRUE(load_tables(default_host(), false));
    EXPECT_TRUE(file_exists(kTableFile));  // viewer and log maker leave it in place
    EXPECT_EQ(default_host().dsz_record.text(), "dsz");
    EXPECT_EQ(default_host().redir_record.text(), "redir");
    // The count still tells how many nodes there are; without a table they are not in use.
    ASSERT_EQ(default_host().nettab.size(), 2u);
    EXPECT_EQ(default_host().nettab[0].flags() & kNodeInUse, c.node_table ? kNodeInUse : 0);
    ASSERT_TRUE(save_tables(default_host(), false));
    EXPECT_EQ(read_file(kTableFile), table);
  }
}

TEST_F(TablesTest, RefusedTablesAreDeletedWithStatus2) {
  // Each case spoils one 16-bit header word, for example 137 where the room table takes 4 * 34 =
  // 136 bytes, or 25 where the log table takes 20.
  struct Case { size_t offset; uint16_t value; const char* message; } cases[] = {
      {0, 853, "old table"},   {2, 1494, "old table"}, {10, 127, "old table"},
      {4, 4 * 34 + 1, "old table"}, {6, 5 * 5, "old table"}, {8, 0, "old table"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, because the load in the child deletes the file on the shared disk.
    make_host(HostSpec{});
    std::string table = read_file(kTableFile);
    // Header words are stored low byte first.
    table[c.offset] = static_cast<char>(c.value & 0xFF);
    table[c.offset + 1] = static_cast<char>(c.value >> 8);
    write_file(kTableFile, table);
    EXPECT_EXIT(load_to_stderr(), ::testing::ExitedWithCode(2), c.message) << c.offset;
    EXPECT_FALSE(file_exists(kTableFile));
  }
}

TEST_F(TablesTest, ShortFilesEndTheLoad) {
  make_host(HostSpec{});
  const std::string table = read_file(kTableFile);
  // Each length ends inside one section, so the message names the section being read. The node
  // case keeps 400 bytes: one whole record of 319 and 81 of the second. The last three cases each
  // lack just the final byte of a 64-byte record, so 129 is 2 * 64 + 1.
  struct Case { size_t keep; const char* message; } cases[] = {
      {6, "old table"},
      {12 + 100, "cfg ld"},
      {12 + 854 + 10, "modcfg ld"},
      {12 + 854 + 1493 + 128 + 7, "logtab ld"},
      {12 + 854 + 1493 + 128 + 20 + 40, "roomtab ld"},
      {12 + 854 + 1493 + 128 + 20 + 136 + 3, "event ld"},
      {12 + 854 + 1493 + 128 + 20 + 136 + 8 + 400, "nettab ld"},
      {table.size() - 129, "dsz ld"},
      {table.size() - 65, "redir ld"},
      {table.size() - 1, "doorway ld"},
  };
  for (const auto& c : cases) {
    write_file(kTableFile, table.substr(0, c.keep));
    EXPECT_EXIT(load_to_stderr(), ::testing::ExitedWithCode(2), c.message) << c.keep;
    EXPECT_FALSE(file_exists(kTableFile));
  }
  // The whole table is needed again, or the load would stop before it got to the user names.
  write_file(kTableFile, table);
  std::string users = read_file(kUserFile);
  write_file(kUserFile, users.substr(0, users.size() - 1));  // shorter than maxlogtab names
  EXPECT_EXIT(load_to_stderr(), ::testing::ExitedWithCode(2), "name ld");
}

TEST_F(TablesTest, MissingFiles) {
  struct Case { const char* remove; const char* message; } cases[] = {
      {kTableFile, "no table"},
      {kUserFile, "no user idx"},
      {kMsgFile, "No krvnmsg\\.sys\\?"},
      {kMailFile, "No krvnmail\\.sys\\?"},
  };
  for (const auto& c : cases) {
    make_host(HostSpec{});
    remove_file(c.remove);
    EXPECT_EXIT(load_to_stderr(), ::testing::ExitedWithCode(2), c.message) << c.remove;
    // The table goes even when a different file was the one missing.
    EXPECT_FALSE(file_exists(kTableFile));
  }
  make_host(HostSpec{});
  // The file exists, so the missing-file check passes and the load fails on reading the header
  // instead.
  write_file(kMailFile, std::string(16, '\0'));
  EXPECT_EXIT(load_to_stderr(), ::testing::ExitedWithCode(2), "mail header ld");
}

TEST_F(TablesTest, FailedWriteBackLeavesTheOldFile) {
  make_host(HostSpec{});
  const std::string table = read_file(kTableFile);
  ASSERT_TRUE(load_tables(default_host(), false));
  default_host().cfg.set_runner_marker(3);
  // A directory under the temporary name blocks the write before the old table is touched. 21 is
  // the system's error number for "Is a directory".
  ASSERT_EQ(mkdir("krvntabl.sys.new", 0777), 0);  // the temporary file cannot be made
  testing::internal::CaptureStderr();
  EXPECT_FALSE(save_tables(default_host(), true));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Can't make krvntabl.sys (21: Is a directory)\n");
  EXPECT_EQ(read_file(kTableFile), table);
}

// A disk too full for the new table at exit: the table as loaded goes back under its own name, so
// the host and the next run start (before, the host was left without one: status 2 next time).
TEST_F(TablesTest, FailedWriteBackAfterALoadPutsTheLoadedTableBack) {
  make_host(HostSpec{});
  const std::string table = read_file(kTableFile);
  // This load has moved the table aside, so unlike the test above there is no file under the
  // table's own name when the save fails.
  ASSERT_TRUE(load_tables(default_host(), true));
  default_host().nettab[0].set_flags(0x55);  // a change of the run, lost with the write
  ASSERT_EQ(mkdir("krvntabl.sys.new", 0777), 0);
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  EXPECT_FALSE(save_tables(default_host(), true));
  // Both streams are joined, so the test does not depend on which one carries each message.
  std::string console = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  EXPECT_NE(console.find("Can't make krvntabl.sys (21: Is a directory)"), std::string::npos) << console;
  EXPECT_NE(console.find("put back as loaded"), std::string::npos) << console;
  EXPECT_EQ(read_file(kTableFile), table);
  // Cleared first, so that the load shows the file put back is complete and usable.
  tables_reset(default_host());
  EXPECT_TRUE(load_tables(default_host(), false));
}

TEST_F(TablesTest, RoomRecords) {
  make_host(HostSpec{});
  default_host().files.room = open_with_retries(kRoomFile, OpenMode::update);
  read_room(default_host(), 2);
  EXPECT_EQ(default_host().cur_room, 2);
  EXPECT_EQ(default_host().roombuf.name(), "Aide");
  // The host has rooms 0 to 3. The crash happens in the child, so the file here stays open and is
  // closed below.
  EXPECT_EXIT(test::as_program([] { read_room(default_host(), 4); }), ::testing::ExitedWithCode(0), "crash 300");  // beyond the file
  close_file(default_host().files.room);
}

TEST(Paths, Separators) {
  EXPECT_EQ(make_path("", "a"), "a");
  EXPECT_EQ(make_path("net", "a"), "net/a");
  EXPECT_EQ(make_path("net/", "a"), "net/a");
  // A backslash at the end counts as a separator too, so no slash is added after it.
  EXPECT_EQ(make_path("net\\", "a"), "net\\a");
}

}  // namespace
}  // namespace kvn
