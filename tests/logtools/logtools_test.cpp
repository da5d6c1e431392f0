/*
 * Runs the log viewer and the log maker as child programs in a scratch directory and judges them
 * by exit status, captured output and the bytes left on disk. The logs share one shape: a two-byte
 * index, low byte first, then 69-byte slots used as a ring, where the index names the slot written
 * next and so the oldest record. Texts s0 to s3 name their slots, which lets a listing shrink to
 * digits that show its order. Key handling is tested by calling the listing function in-process,
 * since the keys are pushed into this process.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/host_fixture.h"
#include "common/timekeeping.h"
#include "logtools/logtools.h"

namespace kvn {
namespace {

using test::read_file;
using test::write_file;

// Gives one slot as it lies in the file. The date and time are the same for all, so only type and
// text differ. Year 126 counts from 1900: the viewer prints 126, or 2026 with --iso.
std::string record_image(int type, const std::string& text) {
  NetLogRecord r;
  r.set_type(static_cast<uint8_t>(type));
  r.set_date(day_number(126, 12, 23));
  r.set_time(time_code(10, 0, 3));
  r.set_text(text);
  return test::image(r);
}

// A log of four slots holding "s0".."s3", index 1.
std::string four_slot_log() {
  // The length is needed because the literal holds a NUL; without it the index would be one byte
  // long and the slots would start too early.
  std::string log("\x01\x00", 2);
  for (int i = 0; i < 4; ++i) log += record_image(40, "s" + std::to_string(i));
  return log;
}

// Keeps the character after each " s", so " s1" and " s2" give "12". A text such as " new3" adds
// nothing, which the follow test relies on.
std::string listed_order(const std::string& out) {
  std::string order;
  for (size_t p = out.find(" s"); p != std::string::npos; p = out.find(" s", p + 1)) {
    order += out.substr(p + 2, 1);
  }
  return order;
}

class LogTools : public ::testing::Test {
 protected:
  // The output of each run replaces that of the run before, so check out before calling again.
  int run(const std::string& program, std::vector<std::string> args = {}) {
    args.insert(args.begin(), test::bin(program));
    return test::run_capture(args, dir.path(), out);
  }
  test::ScratchDir dir;
  std::string out;
};

TEST_F(LogTools, ViewerOrder) {
  test::HostSpec s;
  s.maxlogrec = 4;
  test::make_host(s);
  write_file("net/netlog.sys", four_slot_log());
  // Letters after -r do no harm, as in -rx, but a later word that names no file, as in -r x, puts
  // the listing back to oldest first.
  struct Case { std::vector<std::string> args; std::string order; bool reverse; } cases[] = {
      {{}, "1230", false},         {{"-r"}, "0321", true},      {{"-R"}, "0321", true},
      {{"-rx"}, "0321", true},     {{"-x"}, "1230", false},     {{"-r", "x"}, "1230", false},
      {{"r"}, "1230", false},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(run("PeeKLeDGeR", c.args), 0) << out;
    std::string banner = std::string(kViewerBanner) + "\n";
    EXPECT_EQ(out.substr(0, banner.size()), banner);
    EXPECT_EQ(out.find("Listing in reverse.\n") != std::string::npos, c.reverse) << out;
    EXPECT_EQ(listed_order(out), c.order) << out;
  }
  EXPECT_NE(out.find("12/23/126 10:00:03 s0\n"), std::string::npos) << out;
  EXPECT_TRUE(file_exists(kTableFile));
}

TEST_F(LogTools, ViewerShowsControlBytesEscaped) {
  test::HostSpec s;
  s.maxlogrec = 1;
  test::make_host(s);
  write_file("net/netlog.sys", std::string("\x00\x00", 2) + record_image(28, "=\x1b[2J=\x07="));
  ASSERT_EQ(run("PeeKLeDGeR"), 0) << out;
  EXPECT_NE(out.find(" Bad id =\\x1b[2J=\\x07=\n"), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

TEST_F(LogTools, FreshLogShowsOnlyTheBanner) {
  test::make_host(test::HostSpec{});
  ASSERT_EQ(run("PeeKLeDGeR"), 0);
  EXPECT_EQ(out, std::string(kViewerBanner) + "\n");
}

TEST_F(LogTools, ViewerFailures) {
  test::HostSpec s;
  s.maxlogrec = 4;
  test::make_host(s);
  // This keeps three whole slots and 10 bytes of the fourth. From index 1 the viewer prints slots
  // 1 and 2, fails at slot 3 and never reaches slot 0.
  write_file("net/netlog.sys", four_slot_log().substr(0, 2 + 69 * 3 + 10));
  EXPECT_EQ(run("PeeKLeDGeR"), 1);  // the fourth record is cut short
  EXPECT_EQ(listed_order(out), "12") << out;
  remove_file("net/netlog.sys");
  EXPECT_EQ(run("PeeKLeDGeR"), 2);
  EXPECT_NE(out.find("Can't open net/netlog.sys"), std::string::npos) << out;
  // With both log and table gone the message is about the table, so the table is needed before the
  // log is opened.
  remove_file(kTableFile);
  EXPECT_EQ(run("PeeKLeDGeR"), 2);
  EXPECT_NE(out.find("no table\n"), std::string::npos) << out;
}

TEST_F(LogTools, SettingErrorsEndQuietly) {
  test::HostSpec s;
  s.netconfig_extra = "#bogus 1\n";
  test::make_host(s);
  EXPECT_EQ(run("PeeKLeDGeR"), 0);
  EXPECT_EQ(out.find("Invalid"), std::string::npos) << out;
  EXPECT_EQ(run("LoGMaKeR"), 0);
  EXPECT_EQ(out, "");
  write_file("net/netconfg.inp", "#modem-max-baud 250\n");
  EXPECT_EQ(run("PeeKLeDGeR"), 0);
  // 56797 is dddd in hexadecimal: the viewer leaves the crash code in a file, while the maker
  // prints it and leaves none. Removing the file in between makes the last check speak of the
  // maker alone.
  EXPECT_EQ(read_file("netcrash"), "56797");
  remove_file("netcrash");
  EXPECT_EQ(run("LoGMaKeR"), 0);
  EXPECT_EQ(out, "Whoops, crash dddd\n");
  EXPECT_FALSE(file_exists("netcrash"));
}

class ListingKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file("netlog.sys", four_slot_log());
    fd = open_with_retries("netlog.sys", OpenMode::read);
  }
  void TearDown() override { close_file(fd); }
  std::string list(bool reverse, int& status) {
    // status is set while the capture is active, so callers must read it only after this method
    // has returned.
    testing::internal::CaptureStdout();
    status = list_netlog(fd, 4, reverse);
    return testing::internal::GetCapturedStdout();
  }
  test::ScratchDir dir;
  int fd = -1;
};

TEST_F(ListingKeys, CtrlCEndsAfterTheFirstRecord) {
  // Code 3 is Ctrl-C. It is waiting before the listing starts, yet one record still comes out,
  // because keys are looked at after a record is printed.
  keyboard_push_for_test(3);
  int status = -1;
  std::string out = list(false, status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(listed_order(out), "1");
}

TEST_F(ListingKeys, CtrlSPausesUntilAKeyAndOtherKeysAreIgnored) {
  // Code 19 is Ctrl-S. Keys are taken in the order pushed, so x is used up in ending the pause and
  // q arrives while the listing runs.
  keyboard_push_for_test(19);
  keyboard_push_for_test('x');  // ends the pause
  keyboard_push_for_test('q');
  int status = -1;
  std::string out = list(true, status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(listed_order(out), "0321");
}

TEST_F(ListingKeys, IndexBeyondTheRingListsFromSlotZero) {
  close_file(fd);
  std::string log = four_slot_log();
  // The low byte makes the index 9 in a ring of 4, so the start falls back to slot 0. The new
  // descriptor goes into fd because TearDown closes what fd holds.
  log[0] = 9;
  write_file("netlog.sys", log);
  fd = open_with_retries("netlog.sys", OpenMode::read);
  int status = -1;
  EXPECT_EQ(listed_order(list(false, status)), "0123");
  EXPECT_EQ(listed_order(list(true, status)), "3210");
}

// A log named on the command line needs no host: its ring is what the file holds, and the
// arguments around it keep their meaning.
TEST_F(LogTools, ViewerReadsANamedLogWithoutATable) {
  write_file("copy.sys", four_slot_log() + "odd");  // bytes short of a slot are no slot
  struct Case { std::vector<std::string> args; std::string order; } cases[] = {
      {{"copy.sys"}, "1230"},       {{"-r", "copy.sys"}, "0321"}, {{"copy.sys", "-R"}, "0321"},
      {{"-r", "x", "copy.sys"}, "1230"}, {{"./copy.sys", "--iso"}, "1230"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(run("PeeKLeDGeR", c.args), 0) << out;
    EXPECT_EQ(listed_order(out), c.order) << out;
  }
  // out still holds the last case, the one run with --iso.
  EXPECT_NE(out.find("\n2026-12-23 10:00:03 s1\n"), std::string::npos) << out;
  EXPECT_EQ(run("PeeKLeDGeR", {"nowhere/netlog.sys"}), 2);
  EXPECT_NE(out.find("Can't open nowhere/netlog.sys (2: No such file or directory)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(run("PeeKLeDGeR", {"x"}), 2) << "a word naming no file is no file: the host's log";
  EXPECT_NE(out.find("no table"), std::string::npos) << out;
}

// -f: the records a writer adds after the listing appear as they are written, across the end of
// the ring.
TEST_F(LogTools, ViewerFollowsNewRecords) {
  std::string log = four_slot_log();
  // Index 3 makes slot 3 the next to be written, so two new records are enough to cross the end of
  // the ring.
  log[0] = 3;
  write_file("netlog.sys", log);
  int outp[2];
  ASSERT_EQ(pipe(outp), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outp[1], 1);
    close(outp[0]);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    execl(test::bin("PeeKLeDGeR").c_str(), "PeeKLeDGeR", "-f", "netlog.sys",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // Once this end is closed, a viewer that dies gives end of file, and wait_for fails at once
  // instead of waiting out its timeout.
  close(outp[1]);
  std::string seen;
  // Searches all output so far, so text split over two reads is still found. Each wait for more
  // may last 20 seconds; silence, end of file or an error gives false.
  auto wait_for = [&](const std::string& text) {
    while (seen.find(text) == std::string::npos) {
      struct pollfd p = {outp[0], POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) return false;
      char buf[512];
      ssize_t n = read(outp[0], buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<size_t>(n));
    }
    return true;
  };
  EXPECT_TRUE(wait_for(" s2\n")) << seen;
  int fd = open_with_retries("netlog.sys", OpenMode::update);
  std::string r3 = record_image(40, "new3"), r0 = record_image(40, "new0");
  // The record goes in before the index moves, so a viewer that acts on the index finds the slot
  // filled. Slot 3 lies at 2 + 69 * 3 = 209, and the index then wraps to 0.
  write_exact_at(fd, 2 + 69 * 3, r3.data(), 69);
  write_exact_at(fd, 0, "\0\0", 2);
  EXPECT_TRUE(wait_for(" new3\n")) << seen;
  write_exact_at(fd, 2, r0.data(), 69);
  write_exact_at(fd, 0, "\1\0", 2);
  EXPECT_TRUE(wait_for(" new0\n")) << seen;
  close_file(fd);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  close(outp[0]);
  EXPECT_EQ(listed_order(seen), "3012") << seen;
}

TEST_F(LogTools, MakerSizesTheRing) {
  // A maxlogrec of 0 gives 512 slots: 2 + 69 * 512 = 35330 bytes, with Rec #511 as the last
  // counter line.
  struct Case { int maxlogrec; size_t size; } cases[] = {{4, 2 + 69 * 4}, {0, 35330}};
  for (const auto& c : cases) {
    test::HostSpec s;
    s.maxlogrec = c.maxlogrec;
    s.make_netlog = false;
    test::make_host(s);
    ASSERT_EQ(run("LoGMaKeR"), 0) << out;
    std::string log = read_file("net/netlog.sys");
    EXPECT_EQ(log.size(), c.size);
    EXPECT_EQ(log, std::string(c.size, '\0'));
    EXPECT_EQ(out.substr(0, 7), "Rec #0\r");
    int last = (c.maxlogrec ? c.maxlogrec : 512) - 1;
    std::string tail = "Rec #" + std::to_string(last) + "\r\n";
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  }
}

TEST_F(LogTools, MakerKeepsWhatLiesBeyondTheNewRing) {
  test::HostSpec s;
  s.maxlogrec = 3;
  test::make_host(s);
  // The old log has 2 + 69 * 4 + 4 = 282 bytes. A ring of three covers the first 209, which are
  // zeroed; the other 73, slot 3 and "tail", stay in place.
  std::string old = four_slot_log() + "tail";
  write_file("net/netlog.sys", old);
  ASSERT_EQ(run("LoGMaKeR"), 0) << out;
  std::string log = read_file("net/netlog.sys");
  ASSERT_EQ(log.size(), old.size());
  EXPECT_EQ(log.substr(0, 2 + 69 * 3), std::string(2 + 69 * 3, '\0'));
  EXPECT_EQ(log.substr(2 + 69 * 3), old.substr(2 + 69 * 3));
  // The history is not wiped: the old log stands whole beside the new one, and a second run
  // replaces that copy with the log it finds then.
  EXPECT_EQ(read_file("net/netlog.old"), old);
  ASSERT_EQ(run("LoGMaKeR"), 0) << out;
  EXPECT_EQ(read_file("net/netlog.old"), log);
}

TEST_F(LogTools, MakerFailures) {
  test::HostSpec s;
  s.net_dir = "missing/";
  test::make_host(s);
  remove_file("missing/netconfg.inp");
  EXPECT_EQ(run("LoGMaKeR"), 1);
  EXPECT_EQ(out, "Need missing/netconfg.inp!\n");
  s.net_dir = "net/";
  test::make_host(s);
  remove_file("net/netlog.sys");
  // A link into nowhere: neither opened nor created, and nothing to wait for.
  ASSERT_EQ(symlink("/nonexistent-kvn/netlog.sys", "net/netlog.sys"), 0);
  EXPECT_EQ(run("LoGMaKeR"), 1);
  EXPECT_EQ(out, "Cant make net/netlog.sys (2: No such file or directory)\n");
  remove_file(kTableFile);
  EXPECT_EQ(run("LoGMaKeR"), 2);
  EXPECT_EQ(out, "no table\n");
}

}  // namespace
}  // namespace kvn
