/*
 * Tests the reading of netconfg.inp: parse_netconfig and read_netconfig, which store settings in
 * the host's netconfig, and check_netconfig, which returns the faults as a list and leaves the
 * settings alone. The parsing tests share one global host, so the fixture resets it before each of
 * them, and loops over values reset it again per case. Text that ends the program is run in a
 * child process whose output is matched, or its end is caught as a ProgramEnd. The checker's tests
 * expect largely the same messages, with a line number and a flag for faults that end the reading.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/host.h"
#include "common/hostfiles.h"
#include "common/netconfig.h"
#include "common/netlog.h"
#include "common/tables.h"
#include "support/test_support.h"

namespace kvn {
namespace {

class NetconfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    netconfig_reset(default_host());
    set_netconfig_hooks(default_host(), {});
    // No net log is open in these tests; the messages they look for are taken from the console.
    default_host().files.netlog = -1;
  }
};

// read_quoted skips to the first quote, copies the text up to the closing one into dest with
// backslash and caret escapes translated, and returns the place after it. Without an opening quote
// both the text and the rest are empty; without a closing quote the text runs to the end of the
// input.
TEST_F(NetconfigTest, QuotedStringEscapes) {
  struct Case { const char* in; const char* out; const char* rest; } cases[] = {
      {"\"AT&F^M\" x", "AT&F\r", " x"},
      {"\"AT&F\\r\"", "AT&F\r", ""},
      {"lead \"a\\nb\\fc\\gd\\be\"", "a\nb\fc\ad\be", ""},
      {"\"\\R\\N\\F\\G\\B\"", "\r\n\f\a\b", ""},
      {"\"\\^\\\\\\\"\"", "^\\\"", ""},
      {"\"a\\qb\"", "ab", ""},        // unknown escape: both dropped
      {"\"^m^@^[\"", "\r", ""},        // ^@ is NUL and ends the stored text
      {"\"x^1y\"", "xy", ""},          // not a control letter: both dropped
      {"no quote", "", ""},
      {"\"unterminated", "unterminated", ""},
      {"\"trailing\\", "trailing", ""},
  };
  for (const auto& c : cases) {
    char dest[kConfigText];
    const char* rest = read_quoted(c.in, dest, sizeof dest);
    EXPECT_STREQ(dest, c.out) << c.in;
    EXPECT_STREQ(rest, c.rest) << c.in;
  }
}

TEST_F(NetconfigTest, LongQuotedTextIsHeldToItsField) {
  // Of the 60 characters 41 are kept, followed by the NUL that the conversion to std::string in
  // the check depends on.
  parse_netconfig(default_host(), "#modem-init \"" + std::string(60, 'A') + "\"\n");
  EXPECT_EQ(std::string(default_host().netconfig.modem_init), std::string(41, 'A'));
}

// Keywords match in either case and can be shortened: #res is taken for #reset-pause although
// #result begins the same way. Not every short form passes, since #modem-r is refused in
// FatalLines.
TEST_F(NetconfigTest, NumericSettings) {
  parse_netconfig(default_host(), 
      "#COMPORT 1\n#res 12\n#init-pause 300\n#char 2\nignored line\n#lock-dte 1\n#autobaud 0\n"
      "#modem-max-baud 19200\n");
  EXPECT_EQ(default_host().netconfig.comport, 1);
  EXPECT_EQ(default_host().netconfig.reset_pause, 12);
  // The pause is held in one byte, so 300 becomes 300 - 256 = 44 without ending the reading.
  EXPECT_EQ(default_host().netconfig.init_pause, 300 & 0xFF);
  EXPECT_EQ(default_host().netconfig.char_pause, 2);
  EXPECT_TRUE(default_host().netconfig.lock_dte());
  EXPECT_EQ(default_host().netconfig.modem_flags & 1, 0);
  // Speeds are stored in tens of bits per second.
  EXPECT_EQ(default_host().netconfig.max_speed, 1920);
  // The text has no #maxlogrec line, so the default ring size stands.
  EXPECT_EQ(default_host().netconfig.maxlogrec, 512);
  EXPECT_EQ(netlog_slots(default_host()), 512u);
}

// The ring size is a 16-bit number read as unsigned: 40000 must not come back as -25536, and -1
// gives 65535. A size of 0 means the default of 512.
TEST_F(NetconfigTest, LargeRingSizeIsUnsigned) {
  struct Case { const char* value; unsigned slots; } cases[] = {
      {"40000", 40000}, {"65535", 65535}, {"-1", 65535}, {"0", 512}, {"7", 7},
  };
  for (const auto& c : cases) {
    netconfig_reset(default_host());
    parse_netconfig(default_host(), std::string("#maxlogrec ") + c.value + "\n");
    EXPECT_EQ(netlog_slots(default_host()), c.slots) << c.value;
  }
}

TEST_F(NetconfigTest, OnlyTheLastDebugLineCounts) {
  // The second line replaces the flags of the first instead of adding to them. Its empty word sets
  // no flag and does not keep the word after it from counting.
  parse_netconfig(default_host(), "#debug \"comm\" \"trans\"\n#debug \"xymodem\" \"\" \"message_count\"\n");
  EXPECT_EQ(default_host().netconfig.debug, kDebugXymodem | kDebugMessageCount);
}

TEST_F(NetconfigTest, BadDebugWordIsLoggedAndReadingGoesOn) {
  testing::internal::CaptureStdout();
  // A wrong debug word costs only itself: the word before it and the line after it still take
  // effect, unlike a wrong keyword or result type, which ends the program.
  parse_netconfig(default_host(), "#debug \"xymodem\" \"bogus\"\n#comport 3\n");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(default_host().netconfig.debug, kDebugXymodem);
  EXPECT_EQ(default_host().netconfig.comport, 3);
  EXPECT_NE(out.find("Invalid debug cmd \"bogus\" in netconfg.inp line 1!\n"), std::string::npos) << out;
}

TEST_F(NetconfigTest, ResultTable) {
  // Entries fill in the order of the lines that carry quoted text, so the first busy line uses
  // none and CONNECT 2400 becomes entry 0. Its code is the speed in tens, 240; the other types
  // have fixed codes.
  parse_netconfig(default_host(), 
      "#result busy\n"  // no quoted text: the entry stays free
      "#result connect 2400 \"CONNECT 2400\"\n"
      "#result no-carrier \"NO CARRIER\"\n"
      "#result busy \"BUSY\"\n"
      "#result no-d \"NO DIALTONE\"\n"
      "#result no-carrier \"NO ANSWER\"\n");
  EXPECT_STREQ(default_host().netconfig.results[0].text, "CONNECT 2400");
  EXPECT_EQ(default_host().netconfig.results[0].code, 240);
  EXPECT_EQ(default_host().netconfig.results[1].code, kResultNoCarrier);
  EXPECT_EQ(default_host().netconfig.results[2].code, kResultBusy);
  EXPECT_EQ(default_host().netconfig.results[3].code, kResultNoDialtone);
  EXPECT_STREQ(default_host().netconfig.results[4].text, "NO ANSWER");
  // Both no-carrier lines keep their entries, 1 and 4, and the index names the later one.
  EXPECT_EQ(default_host().netconfig.no_carrier_index, 4);
}

// In the second line the keyword and value take 13 characters and the blanks 66, together 79, so
// #init-pause begins exactly at the start of a new piece.
TEST_F(NetconfigTest, LongLinesAreReadInPiecesOf79) {
  // The first 79 characters are a comment; what follows on the same line is a piece of its own.
  parse_netconfig(default_host(), std::string(79, 'x') + "#comport 5\n" + "#char-pause 1" + std::string(66, ' ') +
                  "#init-pause 7\n");
  EXPECT_EQ(default_host().netconfig.comport, 5);
  EXPECT_EQ(default_host().netconfig.char_pause, 1);
  EXPECT_EQ(default_host().netconfig.init_pause, 7);
}

TEST_F(NetconfigTest, ControlBytesAndNulsStayInsideTheLine) {
  // Made by count, because a NUL inside a plain literal would cut the text off when it is turned
  // into a std::string.
  const std::string nul(1, '\0');
  parse_netconfig(default_host(), "#comport\t9\n#reset-pause 4" + nul + "#init-pause 6\n" +
                  "#modem-reset \"A\x01\x7f\"\r\n");
  EXPECT_EQ(default_host().netconfig.comport, 0);  // the tab ended the keyword; no argument
  EXPECT_EQ(default_host().netconfig.reset_pause, 4);
  EXPECT_EQ(default_host().netconfig.init_pause, 0);  // after a NUL the rest of the piece is not read
  // Control bytes between the quotes are kept unchanged, and the carriage return after the closing
  // quote does not get into the text. The NUL on the line before ended only its own piece, since
  // this line was still read.
  EXPECT_STREQ(default_host().netconfig.modem_reset, "A\x01\x7f");
}

// The fatal paths end the program through the normal exit (status 0 outside the networker), with
// the event text on the console; the death test reads the console on stderr.
void parse_to_stderr(const std::string& text) {
  dup2(2, 1);
  test::as_program([&] { parse_netconfig(default_host(), text); });
  // Status 9 tells a text that was read through to its end from one that ended the program with
  // status 0.
  _exit(9);  // not reached when the text ends the reading
}

TEST_F(NetconfigTest, FatalLines) {
  // The messages are regular expressions, hence the escaped dots. With the values accepted in
  // LargeRingSizeIsUnsigned, the cases mark the limits of the ring size: 65535 passes and 65536 is
  // refused, while among negative numbers -1 passes and -32769 is refused.
  struct Case { std::string text; const char* message; } cases[] = {
      {"#modem-r \"x\"\n", "Invalid cmd \"#modem-r\" in netconfg\\.inp line 1!"},
      {"; comment\n#comport 1\n#bogus 1\n", "Invalid cmd \"#bogus\" in netconfg\\.inp line 3!"},
      {"#result ring \"RING\"\n", "Invalid result type \"ring\" in netconfg\\.inp line 1!"},
      {"#result\n", "Invalid result type \"\" in netconfg\\.inp line 1!"},
      {"#result connect 16800 \"CONNECT\"\n", "Invalid baud rate 16800 in CONNECT, netconfg\\.inp line 1!"},
      {"#result connect 28800 \"CONNECT\"\n", "Invalid baud rate 28800 in CONNECT"},
      // A ring size that does not fit 16 bits would wrap into another ring (99999999999 into 59391).
      {"#maxlogrec 99999999999\n", "Invalid maxlogrec \"99999999999\" in netconfg\\.inp line 1!"},
      {"#maxlogrec 65536\n", "Invalid maxlogrec \"65536\""},
      {"#maxlogrec -32769\n", "Invalid maxlogrec \"-32769\""},
      {"#maxlogrec 9999999999999999999999999\n", "Invalid maxlogrec \"999999999999999999999\\.\\.\\.\" in"},
      // A word is no speed: the reading ends as for a misspelt keyword, not in a crash.
      {"#modem-max-baud fast\n", "Invalid #modem-max-baud \"fast\" in netconfg\\.inp line 1!"},
      // A piece of a long line has the line's number.
      {std::string(79, 'x') + "#bogus\n", "Invalid cmd \"#bogus\" in netconfg\\.inp line 1!"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(parse_to_stderr(c.text), ::testing::ExitedWithCode(0), c.message) << c.text;
  }
  std::string many;
  for (int i = 0; i < 28; ++i) many += "#result busy \"B" + std::to_string(i) + "\"\n";
  EXPECT_EXIT(parse_to_stderr(many), ::testing::ExitedWithCode(0),
              "Too many #result, netconfg\\.inp line 28!\n");
  // One such line alone is read to the end, which shows that the count and not the form of the
  // lines stopped the run above.
  EXPECT_EXIT(parse_to_stderr("#result busy \"B\"\n"), ::testing::ExitedWithCode(9), "");
}

TEST_F(NetconfigTest, MaxBaudBelow300Crashes) {
  // The speed is stored before it is checked, so max_speed is compared in the crashing cases too:
  // 250 leaves 25 and -9600 leaves -960. A value too large for the field is held at its top:
  // 1000000 would be 100000 in tens and becomes INT16_MAX.
  struct Case { const char* value; unsigned crash; int16_t stored; } cases[] = {
      {"19200", 0, 1920}, {"300", 0, 30}, {"250", 0xDDDD, 25}, {"-9600", 0xDDDD, -960},
      {"1000000", 0, INT16_MAX}, {"38400", 0, 3840},
  };
  for (const auto& c : cases) {
    unsigned crashed_with = 0;
    netconfig_reset(default_host());
    // This crash reaches the test as an exception, so no child process is needed; crashed_with
    // stays 0 when nothing is thrown.
    try {
      parse_netconfig(default_host(), std::string("#modem-max-baud ") + c.value + "\n");
    } catch (const ProgramEnd& end) {
      EXPECT_EQ(end.reason, EndReason::crash);
      crashed_with = end.code;
    }
    EXPECT_EQ(crashed_with, c.crash) << c.value;
    EXPECT_EQ(default_host().netconfig.max_speed, c.stored) << c.value;
  }
}

TEST_F(NetconfigTest, MissingFileNeedsIt) {
  tables_reset(default_host());
  default_host().netcfg.set_net_dir("/nonexistent-kvn/");
  // A missing file ends the program with status 1, where a faulty line ends it with 0.
  EXPECT_EXIT(test::as_program([] { dup2(2, 1); read_netconfig(default_host()); }), ::testing::ExitedWithCode(1),
              "Need /nonexistent-kvn/netconfg\\.inp!");
}

}  // namespace
}  // namespace kvn

namespace kvn {
namespace {

// The check: every kind of line the reading refuses, skips or reads otherwise than it looks, with
// its line number; a good file has nothing to say.
TEST(NetconfigCheck, NamesEveryFaultyLineWithItsNumberAndReason) {
  // The good text needs both a setting and a CONNECT result: the last test shows that a
  // #modem-reset line alone is reported as a fault of the whole file.
  const std::string good = "#modem-reset \"ATZ\\r\"\n#result connect 2400 \"CONNECT 2400\"\n";
  EXPECT_TRUE(check_netconfig(default_host(), "; the modem\n" + good).empty());
  // Each case is one faulty line, a part of the message it must give, and whether it would end the
  // networker's reading. Two cases run past 79 characters: a rest that does not start with '#' is
  // reported as not read, while a rest that does is reported as read for a setting.
  struct Case {
    std::string line;  // put after the good lines, so it is line 3
    const char* says;
    bool ends;
  } cases[] = {
      {"#bogus-keyword 1", "Invalid cmd \"#bogus-keyword\" in netconfg.inp line 3!", true},
      {"#modem-r \"x\"", "Invalid cmd \"#modem-r\" in netconfg.inp line 3! (ambiguous", true},
      {"#result ring \"RING\"", "Invalid result type \"ring\" in netconfg.inp line 3!", true},
      {"#result connect 16800 \"C\"", "Invalid baud rate 16800 in CONNECT, netconfg.inp line 3!", true},
      {"#maxlogrec 70000", "Invalid maxlogrec \"70000\" in netconfg.inp line 3!", true},
      {"#modem-max-baud fast", "Invalid #modem-max-baud \"fast\" in netconfg.inp line 3!", true},
      {"#modem-max-baud 250", "below 300 bps: the networker crashes", true},
      {"#debug \"xymodem\" \"bogus\"", "Invalid debug cmd \"bogus\" in netconfg.inp line 3!", false},
      {"#modem-init \"AT&F", "#modem-init: no closing quote", false},
      {"#modem-init AT&F", "#modem-init has no quoted text", false},
      {"#modem-init \"" + std::string(50, 'A') + "\"", "longer than 41 characters", false},
      {"#result busy", "#result has no quoted text", false},
      {"#comport fast", "#comport \"fast\" is not a number: taken as 0", false},
      {"#reset-pause 300", "#reset-pause 300 does not fit 0..255: taken as 44", false},
      {"#comport\t1", "a tab after \"#comport\"", false},
      {" #comport 1", "starts with a blank: read as a comment", false},
      {"comport 1", "\"comport\" without '#' before it", false},
      {std::string("\x01\x02garbage\x7f"), "not text (control bytes): ignored", false},
      {"#char-pause 1" + std::string(70, ' ') + "x", "longer than 79 characters: the rest of the line is not read", false},
      {"; " + std::string(77, '-') + "#comport 1", "what follows character 79 is read as a setting", false},
      {std::string("#comport 1\0#x", 13), "a NUL byte", false},
  };
  for (const auto& c : cases) {
    auto problems = check_netconfig(default_host(), good + c.line + "\n#comport 0\n");
    std::string all;
    for (const auto& p : problems) all += "\n" + std::to_string(p.line) + ": " + p.text;
    // Exactly one problem may come, so the good lines around the faulty one must stay silent; the
    // collected texts are printed when the count is off.
    ASSERT_EQ(problems.size(), 1u) << c.line << all;
    EXPECT_EQ(problems[0].line, 3) << c.line;
    EXPECT_NE(problems[0].text.find(c.says), std::string::npos) << c.line << "\n" << problems[0].text;
    EXPECT_EQ(problems[0].ends_reading, c.ends) << c.line;
  }
  // The check reads on after a line that ends the networker's reading, and changes no setting.
  netconfig_reset(default_host());
  // A marker that differs from the reset value of 0, so the test would notice a checker that reset
  // the settings or left its own behind.
  default_host().netconfig.comport = 7;
  auto problems = check_netconfig(default_host(), "#bogus\n" + good + "#result ring \"R\"\n");
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0].line, 1);
  EXPECT_EQ(problems[1].line, 4);
  EXPECT_EQ(default_host().netconfig.comport, 7);
}

TEST(NetconfigCheck, AFileWithoutSettingsOrConnectWordsIsAFault) {
  std::string noise;
  // The factor is odd, so each run of 256 steps gives every byte value once, NUL and line ends
  // included, and the same noise comes in every run.
  for (int i = 0; i < 2000; ++i) noise += static_cast<char>((i * 7919 + 13) % 256);
  for (const std::string& text : {std::string(), std::string("; nothing\n"), noise,
                                  std::string("#modem-reset \"ATZ\\r\"\n")}) {
    auto problems = check_netconfig(default_host(), text);
    ASSERT_FALSE(problems.empty()) << text.size();
    bool whole_file = false;
    // A fault of the whole file has line number 0. The noise may also give faults for single
    // lines, so the list is searched instead of looking at its first entry alone.
    for (const auto& p : problems) whole_file = whole_file || (p.line == 0 && p.ends_reading);
    EXPECT_TRUE(whole_file) << text.size();
  }
}

}  // namespace
}  // namespace kvn
