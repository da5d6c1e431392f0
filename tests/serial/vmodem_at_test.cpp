// The virtual modem's command interpreter on its own: characters in, echo, result words and the
// dial or answer it asks for out, with no line behind it.
#include <gtest/gtest.h>

#include <string>

#include "serial/vmodem_at.h"

namespace kvn {
namespace {

// Types `text` into `m`; returns what the modem shows and the last action a line asked for.
std::string type(ModemCommands& m, const std::string& text, ModemAction* action = nullptr) {
  std::string out;
  for (char c : text) {
    ModemAction a = m.take(static_cast<uint8_t>(c), out);
    if (action && a.kind != ModemAction::none) *action = a;
  }
  return out;
}

TEST(ModemCommands, LinesGetTheirResultWordsUnderTheSettings) {
  struct Case { const char* line; const char* shown; };
  const Case cases[] = {
      {"AT\r", "AT\r\r\nOK\r\n"},  // echo is on at first
      {"ATE0\r", "ATE0\r\r\nOK\r\n"},
      {"AT&FE0 V1 X4 &C1 &D2 S7=60 M0 L1\\N3%C0\r", "\r\nOK\r\n"},
      {"at s0=2 s0?\r", "\r\n2\r\n\r\nOK\r\n"},
      {"ATS7?\r", "\r\n0\r\n\r\nOK\r\n"},  // other registers read as 0
      {"AT$\r", "\r\nERROR\r\n"},
      {"ATO\r", "\r\nERROR\r\n"},
      {"hello\r", ""},  // not a command line
      {"AX\x08TQ0\r", "\r\nOK\r\n"},  // a backspace takes the X back
      {"ATV0\r", "0\r"},
      {"ATZ\r", "\r\nOK\r\n"},  // typed without echo; then echo and words again
      {"ATQ1\r", "ATQ1\r"},          // quiet: the echo alone
      {"AT&F\r", "AT&F\r\r\nOK\r\n"},
  };
  ModemCommands m;
  for (const Case& c : cases) EXPECT_EQ(c.shown, type(m, c.line)) << c.line;
  EXPECT_EQ(0, m.auto_answer());  // &F cleared S0
  std::string too_long = "AT" + std::string(300, 'X') + "\r";
  EXPECT_EQ(too_long + "\r\nERROR\r\n", type(m, too_long));
}

TEST(ModemCommands, DialAndAnswerAreLeftToTheModem) {
  ModemCommands m;
  type(m, "ATE0S0=3\r");
  EXPECT_EQ(3, m.auto_answer());
  struct Case { const char* line; ModemAction::Kind kind; const char* number; };
  const Case cases[] = {
      {"ATDT127.0.0.1:5001\r", ModemAction::dial, "T127.0.0.1:5001"},
      {"atdp 555-1234;\r", ModemAction::dial, "p 555-1234;"},
      {"ATE0DA\r", ModemAction::dial, "A"},  // the rest of the line is the number
      {"ATA\r", ModemAction::answer, ""},
      {"ATH0A\r", ModemAction::answer, ""},
  };
  for (const Case& c : cases) {
    ModemAction a;
    EXPECT_EQ("", type(m, c.line, &a)) << c.line;  // the modem reports the outcome itself
    EXPECT_EQ(c.kind, a.kind) << c.line;
    EXPECT_EQ(c.number, a.number) << c.line;
  }
}

TEST(ModemCommands, ResultWordsAsTheSettingsFrameThem) {
  ModemCommands m;
  std::string out;
  m.result(ModemResult::connect, 9600, out);
  m.result(ModemResult::no_dialtone, 0, out);
  EXPECT_EQ("\r\nCONNECT 9600\r\n\r\nNO DIALTONE\r\n", out);
  type(m, "ATV0\r");
  out.clear();
  for (ModemResult r : {ModemResult::ok, ModemResult::connect, ModemResult::ring,
                        ModemResult::no_carrier, ModemResult::error, ModemResult::no_dialtone,
                        ModemResult::busy}) {
    m.result(r, 2400, out);
  }
  EXPECT_EQ("0\r1\r2\r3\r4\r6\r7\r", out);
  type(m, "ATQ1\r");
  out.clear();
  m.result(ModemResult::ring, 0, out);
  EXPECT_EQ("", out);
}

}  // namespace
}  // namespace kvn
