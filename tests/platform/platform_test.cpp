/*
 * Checks the platform layer against real files, processes, signals and a pseudo-terminal, mostly
 * through return values, errno and file contents. Tests that need a scratch directory make one and
 * then use relative names, so each works on files of its own. Retry and calendar tests run on a
 * fake clock, where waiting moves the clock and can be measured exactly. Lock tests open the same
 * file several times, because a conflict needs two separate opens. Signal and keyboard tests act
 * on state of the whole process, so they clear the stop request, use up the pushed keys, or run in
 * a child.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/platform.h"
#include "support/test_support.h"

namespace kvn {
namespace {

// Starts half a second before the year ends, so a short sleep crosses every calendar field at
// once. TearDown gives the real clock back, which the later tests with real sleeps and child
// processes rely on.
class FakeClock : public ::testing::Test {
 protected:
  void SetUp() override { fake_clock_enable({2026, 12, 31, 23, 59, 59, 50}); }
  void TearDown() override { fake_clock_disable(); }
  test::ScratchDir dir;
};

TEST_F(FakeClock, MissingFileIsNotRetried) {
  uint32_t before = monotonic_tenths();
  EXPECT_EQ(open_with_retries("absent", OpenMode::update), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(open_with_retries("no-dir/file", OpenMode::create), -1);
  test::write_file("taken", "");
  EXPECT_EQ(open_with_retries("taken", OpenMode::create_new), -1);
  EXPECT_EQ(errno, EEXIST);
  // A regular file used as a directory: the failure is about the path, not about someone holding
  // the file, so waiting could not help.
  EXPECT_EQ(open_with_retries("taken/file", OpenMode::read), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(open_with_retries(std::string(5000, 'n'), OpenMode::create_new), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  // An unchanged clock proves that none of the failures above went through a retry wait.
  EXPECT_EQ(monotonic_tenths(), before);
}

TEST_F(FakeClock, HeldFileIsRetriedFifteenTimesAndNeverEmptied) {
  test::write_file("netlog.sys", "keep");
  int holder = open_with_retries("netlog.sys", OpenMode::update, Share::deny_write);
  ASSERT_GE(holder, 0);
  uint32_t before = monotonic_tenths();
  EXPECT_EQ(open_with_retries("netlog.sys", OpenMode::update, Share::deny_write), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(monotonic_tenths() - before, 140u);  // 15 attempts, 14 waits of a second
  // Opening for create must get the lock before it truncates. Emptying first would destroy the
  // holder's data even though the open fails.
  EXPECT_EQ(open_with_retries("netlog.sys", OpenMode::create, Share::deny_write), -1);
  EXPECT_EQ(test::read_file("netlog.sys"), "keep");
  int reader = open_with_retries("netlog.sys", OpenMode::read);  // readers take no lock
  EXPECT_GE(reader, 0);
  close_file(reader);
  close_file(holder);
  int fd = open_with_retries("netlog.sys", OpenMode::create, Share::deny_write);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(file_size(fd), 0);
  close_file(fd);
}

TEST_F(FakeClock, WallClockRollsOverTheYear) {
  sleep_tenths(5);  // 23:59:59.50 + 0.5 s
  WallTime t = wall_clock();
  EXPECT_EQ(t.year, 2027);
  EXPECT_EQ(t.month, 1);
  EXPECT_EQ(t.day, 1);
  // The three fields fold into one number, 235959 for 23:59:59, so zero means exactly midnight.
  EXPECT_EQ(t.hour * 10000 + t.minute * 100 + t.second, 0);
}

// Both descriptors belong to one process and still conflict, so a lock belongs to the open file
// and not to the process.
TEST(Files, RangeLocksConflictBetweenOpenFiles) {
  test::ScratchDir dir;
  test::write_file("calllog.sys", std::string(100, '\0'));
  int a = open_with_retries("calllog.sys", OpenMode::update);
  int b = open_with_retries("calllog.sys", OpenMode::update);
  ASSERT_TRUE(lock_range(a, 0, 12));
  // Bytes 6 and 7 lie inside the held bytes 0 to 11; the next range starts at 12, just past them,
  // and is free.
  EXPECT_FALSE(lock_range(b, 6, 2));
  EXPECT_TRUE(lock_range(b, 12, 10));
  unlock_range(a, 0, 12);
  EXPECT_TRUE(lock_range(b, 0, 12));
  close_file(a);
  close_file(b);
  // close_file also resets the caller's variable to -1, so a closed descriptor number is not left
  // behind.
  EXPECT_EQ(a, -1);
}

// Asking whether another description holds a range never takes it.
TEST(Files, AskingAboutALockDoesNotTakeIt) {
  test::ScratchDir dir;
  test::write_file("kvnlines.lck", "");
  int mine = open_with_retries("kvnlines.lck", OpenMode::update);
  int other = open_with_retries("kvnlines.lck", OpenMode::update);
  EXPECT_FALSE(range_locked_elsewhere(mine, 70, 1));
  ASSERT_TRUE(lock_range(other, 70, 1)) << "the asking left the byte held";
  EXPECT_TRUE(range_locked_elsewhere(mine, 70, 1));
  EXPECT_FALSE(range_locked_elsewhere(mine, 71, 1));
  EXPECT_FALSE(range_locked_elsewhere(other, 70, 1)) << "its own lock is not another's";
  unlock_range(other, 70, 1);
  ASSERT_TRUE(lock_range(mine, 70, 1));
  EXPECT_FALSE(range_locked_elsewhere(mine, 70, 1));
  EXPECT_TRUE(range_locked_elsewhere(other, 70, 1));
  close_file(mine);
  close_file(other);
}

// The lock of a store: a second writer waits for it, and gets it once the first lets go, also
// from another process; a writer that never lets go costs no more than the wait asked for.
TEST(Files, AWholeFileLockWaitsForTheOtherWriter) {
  test::ScratchDir dir;
  test::write_file("krvnmsg.sys", std::string(2048, '\0'));
  int a = open_with_retries("krvnmsg.sys", OpenMode::update);
  int b = open_with_retries("krvnmsg.sys", OpenMode::update);
  ASSERT_TRUE(lock_whole_file(a, 0));
  EXPECT_FALSE(lock_range(b, 2000, 1)) << "the whole file, to its end";
  EXPECT_FALSE(lock_whole_file(b, 30));
  // The child opens the file for itself, because a descriptor inherited through fork would share
  // the parent's lock. It leaves with _exit so that it does not go on to run the remaining tests.
  pid_t child = fork();
  if (child == 0) {
    int c = open_with_retries("krvnmsg.sys", OpenMode::update);
    _exit(lock_whole_file(c, 10000) ? 0 : 1);  // waits until the parent lets go
  }
  usleep(100000);
  // Must come before waitpid: the child can only finish in time once this lock is gone.
  unlock_whole_file(a);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(lock_whole_file(b, 0));
  close_file(a);
  close_file(b);
}

TEST(Files, PositionalIoAndReplace) {
  test::ScratchDir dir;
  EXPECT_EQ(replace_file("f", "abcdef", 6), 0);
  int fd = open_with_retries("f", OpenMode::update);
  char buf[4] = {};
  EXPECT_TRUE(read_exact_at(fd, 2, buf, 3));
  EXPECT_STREQ(buf, "cde");
  EXPECT_FALSE(read_exact_at(fd, 4, buf, 3));  // only two bytes there
  // Writing two bytes at offset 8 of a six-byte file leaves a gap at 6 and 7 and makes the size
  // 10.
  EXPECT_TRUE(write_exact_at(fd, 8, "xy", 2));
  EXPECT_EQ(file_size(fd), 10);
  close_file(fd);
  EXPECT_FALSE(write_exact_at(-1, 0, "x", 1));
  // A directory sitting on the name g.new makes the replacement of g fail. The error number comes
  // back as the result, and g itself must not appear.
  ASSERT_EQ(mkdir("g.new", 0777), 0);
  EXPECT_EQ(replace_file("g", "x", 1), EISDIR);
  EXPECT_FALSE(file_exists("g"));
}

TEST(Files, EntriesDevicesAndMovesThatNeverOverwrite) {
  test::ScratchDir dir;
  test::write_file("a", "a");
  test::write_file("b", "b");
  ASSERT_EQ(symlink("nowhere", "dangling"), 0);
  EXPECT_TRUE(file_exists("dangling"));  // the name is taken all the same
  EXPECT_FALSE(file_exists("/dev/null"));
  EXPECT_TRUE(path_info("/dev/null", true).char_device);
  EXPECT_EQ(path_info("a", true).size, 1);
  EXPECT_FALSE(path_info(".", true).regular);

  EXPECT_FALSE(move_file("a", "b", false));
  EXPECT_EQ(errno, EEXIST);
  // A link that points nowhere still occupies its name, so a move without overwrite refuses it
  // too.
  EXPECT_FALSE(move_file("a", "dangling", false));
  EXPECT_EQ(test::read_file("b"), "b");
  EXPECT_TRUE(move_file("a", "b", true));
  EXPECT_EQ(test::read_file("b"), "a");
  EXPECT_TRUE(move_file("b", "c", false));

  std::string work;
  ASSERT_TRUE(make_unique_directory("w-", work));
  test::write_file(work + "/x", "x");
  std::vector<std::string> names;
  ASSERT_TRUE(list_directory(".", names));
  // Directory order is unspecified, so the names are sorted before comparing; the expected list
  // also shows that the dot entries are left out.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"c", "dangling", work}));
  EXPECT_TRUE(remove_tree(work));
  EXPECT_FALSE(file_exists(work));
  EXPECT_FALSE(list_directory("no-such-dir", names));
}

TEST(Programs, ExitStatusAndNoShell) {
  test::ScratchDir dir;
  EXPECT_EQ(run_program({"sh", "-c", "exit 3"}, -1, ""), 3);
  // Both a program that cannot be found and a working directory that cannot be entered give -1,
  // distinct from an exit status such as the 3 above.
  EXPECT_EQ(run_program({"no-such-program-kvn"}, -1, ""), -1);
  EXPECT_EQ(run_program({"true"}, -1, "/no/such/dir"), -1);
  // An argument with shell characters stays one argument.
  EXPECT_EQ(run_program({"touch", "a b;c"}, -1, dir.path()), 0);
  EXPECT_TRUE(file_exists("a b;c"));
}

TEST(Signals, StopRequestEndsTheWaitAndIsSeen) {
  install_signal_handlers();
  clear_stop_request();
  // Unhandled, SIGINT would end the test program here; it must neither do that nor count as a stop
  // request.
  kill(getpid(), SIGINT);  // ignored
  EXPECT_FALSE(stop_requested());
  kill(getpid(), SIGTERM);
  EXPECT_TRUE(stop_requested());
  give_up_slice();  // drains the wake-up and returns
  clear_stop_request();
  EXPECT_FALSE(stop_requested());
}

TEST(Keyboard, PushedKeysComeFirst) {
  keyboard_push_for_test(27);
  keyboard_push_for_test('c');
  EXPECT_EQ(poll_key(), 27);
  EXPECT_EQ(poll_key(), 'c');
  EXPECT_EQ(poll_key(), -1);  // stdin of a test is no terminal
}

}  // namespace
}  // namespace kvn

namespace kvn {
namespace {

// A key typed on a terminal: a pty stands in for the console.
int key_after_typing(int master, const char* bytes) {
  // -999 matches no expected key, so a failed write shows up as a failed case.
  if (write(master, bytes, strlen(bytes)) < 0) return -999;
  // Polls for about a second, 200 times 5 ms, since typed bytes may take a moment to arrive. Only
  // -1 means no key; other negative values are special keys.
  for (int i = 0; i < 200; ++i) {
    int k = poll_key();
    if (k != -1) return k;
    usleep(5000);
  }
  return -1;
}

// Replaces descriptor 0 and ends in _exit on every path, so it has to run in a child process.
void type_keys_on_a_terminal() {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) _exit(90);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  if (slave < 0 || dup2(slave, 0) < 0) _exit(91);
  keyboard_open();
  // A lone escape must come out as 27, while a sequence starting with escape gives a single
  // negative code. Ctrl-C, Ctrl-S and carriage return must arrive as plain bytes, not as a signal,
  // flow control or a newline.
  struct Case { const char* typed; int key; } cases[] = {
      {"c", 'c'}, {"\x1b", 27}, {"\x1b[A", -72}, {"\x1b[6~", -81}, {"\x1bOP", -59},
      {"\x03", 3}, {"\x13", 19}, {"\r", 13},
  };
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    // Cases count from 1, so a wrong arrow key, the third, exits with 3; set-up failures use 90
    // and 91, well above the case numbers.
    if (key_after_typing(master, c.typed) != c.key) _exit(n);
  }
  _exit(0);
}

TEST(Keyboard, TerminalKeys) {
  // The exit status names the first case that failed.
  EXPECT_EXIT(type_keys_on_a_terminal(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kvn
