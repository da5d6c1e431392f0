// Text helpers on plain ASCII. Texts are compared as the host compares them: the letters are A-Z
// and a-z only, whatever the locale, so a byte above 127 is never a letter and matches only itself.
//
// Owns: nothing.
#pragma once

#include <cstddef>

namespace kvn {

inline bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
inline bool is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
inline bool is_letter(unsigned char c) { return is_upper(c) || is_lower(c); }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool is_punct(unsigned char c) {
  return c >= 0x21 && c <= 0x7E && !is_letter(c) && !is_digit(c);
}
inline char to_lower(unsigned char c) { return static_cast<char>(is_upper(c) ? c + 32 : c); }
inline char to_upper(unsigned char c) { return static_cast<char>(is_lower(c) ? c - 32 : c); }

// The two texts are equal, case ignored.
bool equal_nocase(const char* a, const char* b);
// The first `n` characters of the two texts are equal, case ignored (a text may end before).
bool equal_nocase_n(const char* a, const char* b, size_t n);
// Position of the first occurrence of word in text, case ignored, or nullptr.
const char* find_nocase(const char* text, const char* word);
bool all_digits(const char* text);

// The 1-based index of the table entry that `word` (up to its first tab, line end or NUL, and
// shorter than 40 characters) is a prefix of, case ignored; kAmbiguous when several are, kNotFound
// when none is.
constexpr int kNotFound = -1;
constexpr int kAmbiguous = -2;
int match_keyword(const char* word, const char* const* table, int count);

}  // namespace kvn
