// The telnet layer's codec on its own: what the peer's bytes become and what is answered.
#include <gtest/gtest.h>

#include <string>

#include "serial/telnet.h"

namespace kvn {
namespace {

std::string text(ByteQueue& q) {
  std::string s(reinterpret_cast<const char*>(q.data()), q.size());
  q.clear();
  return s;
}

const std::string kIac = "\xff";
const std::string kWill = "\xfb", kWont = "\xfc", kDo = "\xfd", kDont = "\xfe";
const std::string kBin = std::string(1, '\0'), kSga = "\x03", kEcho = "\x01";

TEST(Telnet, OffersBinaryAndNoGoAheadAtTheStart) {
  TelnetCodec t;
  ByteQueue wire;
  t.start(wire);
  EXPECT_EQ(text(wire), kIac + kWill + kBin + kIac + kDo + kBin + kIac + kWill + kSga + kIac + kDo + kSga);
}

TEST(Telnet, PeerBytesBecomeDataAndAnswers) {
  struct Case { std::string in, data, answer; bool started; };
  const Case cases[] = {
      {"A" + kIac + kIac + "B", "A\xff" "B", "", true},               // a doubled IAC is one data byte
      {kIac + kDo + kBin + kIac + kWill + kBin, "", "", true},        // the answers to our offers
      {kIac + kDo + kBin, "", kIac + kWill + kBin, false},            // asked first: granted
      {kIac + kDo + kEcho + kIac + kWill + kEcho, "", kIac + kWont + kEcho + kIac + kDont + kEcho, true},
      {kIac + "\xfa\x18\x01" + kIac + "\xf0" + "x", "x", "", true},   // a subnegotiation is skipped
      {kIac + "\xf1" + kIac + "\xf9" + "y", "y", "", true},           // NOP and GA carry nothing
      {std::string("\r\0z", 3), std::string("\r\0z", 3), "", true},   // binary: CR NUL is data
      {kIac + kWont + kBin + std::string("\r\0z", 3), "\rz", "", false},  // plain NVT: CR NUL is CR
      {kIac + kWill + kBin + kIac + kWont + kBin, "", kIac + kDo + kBin + kIac + kDont + kBin, false},
  };
  for (const auto& c : cases) {
    TelnetCodec t;
    ByteQueue data, wire;
    if (c.started) {
      t.start(wire);
      wire.clear();
    }
    // Byte by byte, so that a command split between two reads is taken whole.
    for (char b : c.in) t.decode(reinterpret_cast<const uint8_t*>(&b), 1, data, wire);
    EXPECT_EQ(text(data), c.data) << testing::PrintToString(c.in);
    EXPECT_EQ(text(wire), c.answer) << testing::PrintToString(c.in);
  }
}

TEST(Telnet, EveryByteValueSurvivesEncodeAndDecode) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  all += "\xff\xff\r";
  all += '\0';
  ByteQueue wire, data, answers;
  TelnetCodec::encode(reinterpret_cast<const uint8_t*>(all.data()), all.size(), wire);
  std::string w = text(wire);
  EXPECT_EQ(w.size(), all.size() + 3);
  TelnetCodec t;
  t.decode(reinterpret_cast<const uint8_t*>(w.data()), w.size(), data, answers);
  EXPECT_EQ(text(data), all);
  EXPECT_EQ(text(answers), "");
}

}  // namespace
}  // namespace kvn
