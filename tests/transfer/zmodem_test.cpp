// The external program: template filling, the values it is given, its exit code, and sz and rz
// moving a file between two networker processes over a socketpair.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "common/host.h"
#include "support/test_support.h"
#include "transfer/zmodem.h"
#include "wire.h"
#include "support/the_call.h"

namespace kvn {
namespace {

TEST(FillTemplateTest, ConversionsFitTheirValuesOrTheTemplateIsRefused) {
  struct Case {
    const char* tmpl;
    bool ok;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"port %d file %s", true, {"port", "2", "file", "my file.txt"}},
      {"-vv %2$s", true, {"-vv", "my file.txt"}},
      {"%2$s:%1$d", true, {"my file.txt:2"}},
      {"--port=%03d", true, {"--port=002"}},
      {"%-4d| %.4s 100%%", true, {"2   |", "my f", "100%"}},
      {"no conversions here", true, {"no", "conversions", "here"}},
      {"", true, {}},
      {"%s", false, {}},             // the port given to a string
      {"%d %d", false, {}},          // the name given to a number
      {"%d %s %s", false, {}},       // a third value
      {"%3$s", false, {}},
      {"%0$d", false, {}},
      {"%d %2$s", false, {}},        // positional and plain mixed
      {"%n", false, {}},
      {"%x%p", false, {}},
      {"%*d", false, {}},
      {"%.*s", false, {}},
      {"%ls", false, {}},
      {"%f", false, {}},
      {"trailing %", false, {}},
      {"%999999999d", false, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words{"stale"};
    std::string error;
    EXPECT_EQ(c.ok, fill_template(c.tmpl, 2, "my file.txt", words, error)) << c.tmpl;
    EXPECT_EQ(c.words, words) << c.tmpl;
    EXPECT_EQ(c.ok, error.empty()) << c.tmpl << ": " << error;
  }
}

class ExternalProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::reset_transfer_state();
    events_ = fopen("events.txt", "w");
    set_console_stream(events_);
  }
  void TearDown() override {
    set_console_stream(nullptr);
    fclose(events_);
    serial_reset();
  }
  void attach(int port) {
    test::the_call().line() = com_line(port);
    serial_attach_fd(port, line.a);
  }
  std::string events() {
    fflush(events_);
    return test::read_file("events.txt");
  }
  test::ScratchDir dir;
  test::LinePair line;
  FILE* events_ = nullptr;
};

TEST_F(ExternalProgramTest, SecondPortIsGivenAsTwoAndAPlainTemplatePassesUnchanged) {
  attach(1);
  default_host().dsz_record.set("test");
  default_host().modcfg.set_send_template("%1$d -eq 2");
  EXPECT_EQ(1, zm_send(test::the_call().xfer, "x"));
  default_host().modcfg.set_send_template("-n unchanged");
  EXPECT_EQ(1, zm_send(test::the_call().xfer, "x"));
  EXPECT_EQ("", events());
}

TEST_F(ExternalProgramTest, LineIsWaitedOnNotBlockedOnAfterTheProgram) {
  attach(0);
  default_host().dsz_record.set("true");
  EXPECT_EQ(1, zm_send(test::the_call().xfer, "x"));
  EXPECT_EQ(-1, com_getc_timed(test::the_call().line(), 0));
}

TEST_F(ExternalProgramTest, FailingOrMissingProgramGivesTheEventAndZero) {
  attach(0);
  fake_clock_enable({2026, 12, 23, 10, 0, 0, 0});  // the silent line is waited on for a while
  default_host().dsz_record.set("false");
  EXPECT_EQ(0, zm_send(test::the_call().xfer, "a.txt"));
  default_host().dsz_record.set("/no/such/program");
  EXPECT_EQ(0, zm_receive(test::the_call().xfer, "b.txt"));
  fake_clock_disable();
  std::string e = events();
  EXPECT_NE(std::string::npos, e.find("Zmodem send for a.txt failed 1")) << e;
  EXPECT_NE(std::string::npos, e.find("Zmodem rcv for b.txt failed -1")) << e;
}

TEST_F(ExternalProgramTest, RefusedTemplateIsLoggedAndNothingRuns) {
  attach(0);
  fake_clock_enable({2026, 12, 23, 10, 0, 0, 0});
  default_host().dsz_record.set("touch");
  default_host().modcfg.set_receive_template("%s ran");
  EXPECT_EQ(0, zm_receive(test::the_call().xfer, "in.txt"));
  fake_clock_disable();
  EXPECT_FALSE(file_exists("ran"));
  std::string e = events();
  EXPECT_NE(std::string::npos, e.find("template gives the port to %s")) << e;
  EXPECT_NE(std::string::npos, e.find("Zmodem rcv for in.txt failed -1")) << e;
}

using test::entries;

// A program that fails after the whole file came (its last word met a line already gone) has
// still received it: kept when it has the size the sender announced, and only then.
TEST_F(ExternalProgramTest, FailedReceiveKeepsAFileOfTheAnnouncedSizeOnly) {
  attach(0);
  fake_clock_enable({2026, 12, 23, 10, 0, 0, 0});  // the silent line is waited on for a while
  default_host().dsz_record.set("truncate");
  // truncate makes got.dat of ten bytes, then fails on a path it cannot open.
  default_host().modcfg.set_receive_template("-s 10 got.dat /no/such/dir/x");
  struct Case { long long announced; int placed; } cases[] = {{10, 1}, {11, 0}, {9, 0}, {-1, 0}};
  for (const auto& c : cases) {
    remove_file("in.dat");
    EXPECT_EQ(c.placed, zm_receive(test::the_call().xfer, "in.dat", c.announced)) << c.announced;
    EXPECT_EQ(file_exists("in.dat"), c.placed == 1) << c.announced;
    if (c.placed) {
      EXPECT_EQ(path_info("in.dat", false).size, 10);
    }
    for (const auto& n : entries(".")) EXPECT_NE(n.rfind(kZmWorkPrefix, 0), 0u) << n;
  }
  fake_clock_disable();
  std::string e = events();
  EXPECT_NE(std::string::npos, e.find("Zmodem rcv for in.dat failed 1")) << e;
  EXPECT_NE(std::string::npos, e.find("Zmodem rcv for in.dat: all 10 bytes came, kept")) << e;
}

// The receiver names its file after the sender's header: whatever it names it, the file lands
// under the name asked for, and nothing else it left stays.
TEST_F(ExternalProgramTest, ReceivedFileIsMovedFromANewDirectoryToTheNameAsked) {
  attach(0);
  ASSERT_EQ(0, mkdir("inbox", 0755));
  default_host().dsz_record.set("touch");
  default_host().modcfg.set_receive_template("5.sfl");
  EXPECT_EQ(1, zm_receive(test::the_call().xfer, "inbox/file.zip"));
  EXPECT_EQ(entries("inbox"), std::vector<std::string>{"file.zip"});
  EXPECT_FALSE(file_exists("5.sfl"));
}

TEST_F(ExternalProgramTest, ReceiptThatCannotBePlacedLeavesEverythingAsItWas) {
  attach(0);
  ASSERT_EQ(0, mkdir("inbox", 0755));
  test::write_file("inbox/old.zip", "old");
  default_host().dsz_record.set("touch");
  default_host().modcfg.set_receive_template("one two");  // two files: which one was meant?
  EXPECT_EQ(0, zm_receive(test::the_call().xfer, "inbox/new.zip"));
  default_host().modcfg.set_receive_template("new");
  EXPECT_EQ(0, zm_receive(test::the_call().xfer, "inbox/old.zip"));  // something stands there already
  EXPECT_EQ(entries("inbox"), std::vector<std::string>{"old.zip"});
  EXPECT_EQ("old", test::read_file("inbox/old.zip"));
  std::string e = events();
  EXPECT_NE(std::string::npos, e.find("Zmodem rcv for inbox/new.zip: 2 files came")) << e;
}

TEST_F(ExternalProgramTest, SzAndRzMoveAFileAndTheLineComesBackUsable) {
  ASSERT_EQ(0, mkdir("inbox", 0755));
  std::string data = test::pattern(200000, 21);
  test::write_file("payload.bin", data);
  pid_t receiver = test::run_end(line.b, {line.a}, [] {
    default_host().dsz_record.set("rz");
    default_host().modcfg.set_receive_template("-q");
    return zm_receive(test::the_call().xfer, "inbox/payload.bin") == 1 ? 0 : 1;
  });
  close(line.b);
  line.b = -1;
  attach(0);
  default_host().dsz_record.set("sz");
  default_host().modcfg.set_send_template("-q %2$s");
  EXPECT_EQ(1, zm_send(test::the_call().xfer, "payload.bin"));
  EXPECT_EQ(0, test::wait_exit(receiver));
  EXPECT_EQ(data, test::read_file("inbox/payload.bin"));
  // The driver has the line again and waits on it without blocking.
  EXPECT_EQ(-1, com_getc_timed(test::the_call().line(), 0));
}

// A receiver whose program fails while the sender's sz is running: the cancel stops sz (left
// alone, it would go on calling for a receiver and take the next block transfer for its own), so
// a block transfer between the two networkers works right after.
TEST_F(ExternalProgramTest, FailedReceiverCancelsTheSenderAndTheLineCarriesABlockTransfer) {
  std::string data = test::pattern(5000, 3);
  test::write_file("payload.bin", data);
  pid_t receiver = test::run_end(line.b, {line.a}, [] {
    default_host().dsz_record.set("false");
    if (zm_receive(test::the_call().xfer, "got.bin") != 0) return 1;
    return rcv_block_file(test::the_call().xfer, "block.bin") == 1 ? 0 : 2;
  });
  close(line.b);
  line.b = -1;
  attach(0);
  default_host().dsz_record.set("sz");
  default_host().modcfg.set_send_template("-q %2$s");
  EXPECT_EQ(0, zm_send(test::the_call().xfer, "payload.bin"));
  EXPECT_EQ(1, send_file(test::the_call().xfer, "payload.bin"));
  EXPECT_EQ(0, test::wait_exit(receiver));
  EXPECT_EQ(data, test::read_file("block.bin").substr(0, data.size()));
  EXPECT_FALSE(file_exists("got.bin"));
}

}  // namespace
}  // namespace kvn
