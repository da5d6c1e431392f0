// The text helpers: ASCII letters compared without regard to case, keyword abbreviations.
#include <gtest/gtest.h>

#include "common/text.h"

namespace kvn {
namespace {

// Order matters: a match is reported as the word's position counted from 1, so "#comport" gives 4.
const char* const kNumericWords[] = {"#reset-pause", "#init-pause", "#char-pause",
                                     "#comport",     "#maxlogrec",  "#debug",
                                     "#modem-max-baud", "#autobaud", "#lock-dte"};
// "#modem-reset" and "#modem-ring" share the start "#modem-r", which makes that abbreviation
// ambiguous; one more letter settles it.
const char* const kStringWords[] = {"#modem-reset", "#modem-ring", "#modem-init", "#modem-answer",
                                    "#dial-prefix", "#dial-suffix", "#result"};

TEST(Text, KeywordAbbreviations) {
  // An abbreviation must be the start of exactly one word in the table. The empty word begins all
  // of them but counts as not found, and a word longer than the entry does not match it.
  struct Case { const char* word; const char* const* table; int count; int want; } cases[] = {
      {"#res", kNumericWords, 9, 1},
      {"#COMPORT", kNumericWords, 9, 4},
      {"#modem-m", kNumericWords, 9, 7},
      {"#modem-r", kStringWords, 7, kAmbiguous},
      {"#modem-re", kStringWords, 7, 1},
      {"#res\tignored", kStringWords, 7, 7},  // a tab ends the word
      {"#res\r", kNumericWords, 9, 1},
      {"#res extra", kNumericWords, 9, kNotFound},  // a space does not
      {"", kNumericWords, 9, kNotFound},
      {"#reset-pause-and-more", kNumericWords, 9, kNotFound},
      {"#reset-pauseeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", kNumericWords, 9, kNotFound},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_keyword(c.word, c.table, c.count), c.want) << c.word;
  }
}

TEST(Text, FindNocaseAndAllDigits) {
  const char* t = "Hello World";
  // The result points into the searched text itself, at the first matching character.
  EXPECT_EQ(find_nocase(t, "world"), t + 6);
  EXPECT_EQ(find_nocase(t, ""), t);
  EXPECT_EQ(find_nocase(t, "worlds"), nullptr);
  EXPECT_EQ(find_nocase("ab", "abc"), nullptr);
  // An empty text passes, so a caller that needs a number has to check for that separately.
  EXPECT_TRUE(all_digits(""));
  EXPECT_TRUE(all_digits("0123456789"));
  EXPECT_FALSE(all_digits("12a"));
  EXPECT_FALSE(all_digits("-1"));
}

// Only A-Z and a-z fold: bytes above 127 and the neighbours of the letters match only themselves.
TEST(Text, OnlyAsciiLettersFold) {
  // The pairs "@" and "`", "[" and "{", and 0xC4 and 0xE4 differ only in bit 0x20, just like upper
  // and lower case letters. A comparison that simply ignored that bit would wrongly call them
  // equal.
  struct Case { const char* a; const char* b; bool equal; } cases[] = {
      {"Korvane", "KORVANE", true}, {"", "", true},           {"ab", "abc", false},
      {"\xc4x", "\xe4X", false},  {"\xc4x", "\xc4X", true}, {"@[`{", "`{@[", false},
      {"1-555", "1-555", true},
  };
  for (const auto& c : cases) EXPECT_EQ(equal_nocase(c.a, c.b), c.equal) << c.a << " " << c.b;
  // Only "Ab" and "aB" are compared; with 3 the differing "c" and "d" count as well.
  EXPECT_TRUE(equal_nocase_n("Abc", "aBd", 2));
  EXPECT_FALSE(equal_nocase_n("Abc", "aBd", 3));
  EXPECT_TRUE(equal_nocase_n("ab", "AB", 5));  // both end before n
  // One text ends while the other goes on within the five characters, so they differ.
  EXPECT_FALSE(equal_nocase_n("ab", "ABc", 5));
}

}  // namespace
}  // namespace kvn
