// Comparing and searching texts, case ignored.
#include "common/text.h"

#include <cstring>

namespace kvn {

namespace {

constexpr size_t kMaxKeyword = 40;

// A space does not end the word, so it takes part in the match.
bool keyword_end(char c) {
  return c == '\0' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool same_letter(char a, char b) {
  return to_lower(static_cast<unsigned char>(a)) == to_lower(static_cast<unsigned char>(b));
}

}  // namespace

bool equal_nocase(const char* a, const char* b) {
  // Only a needs the end test: if b ends first, its NUL differs from a's character and the loop
  // stops.
  while (*a && same_letter(*a, *b)) {
    ++a;
    ++b;
  }
  return *a == *b;
}

bool equal_nocase_n(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (!same_letter(a[i], b[i])) return false;
    // Both characters match here, so a NUL ends both texts and reading on would run past them.
    if (!a[i]) return true;
  }
  return true;
}

const char* find_nocase(const char* text, const char* word) {
  size_t wl = std::strlen(word);
  size_t tl = std::strlen(text);
  if (wl > tl) return nullptr;
  for (size_t i = 0; i + wl <= tl; ++i) {
    if (equal_nocase_n(text + i, word, wl)) return text + i;
  }
  return nullptr;
}

// An empty text gives true.
bool all_digits(const char* text) {
  for (const char* p = text; *p; ++p) {
    if (!is_digit(static_cast<unsigned char>(*p))) return false;
  }
  return true;
}

int match_keyword(const char* word, const char* const* table, int count) {
  size_t len = 0;
  while (!keyword_end(word[len])) ++len;
  if (len == 0 || len >= kMaxKeyword) return kNotFound;
  int found = kNotFound;
  for (int i = 0; i < count; ++i) {
    if (std::strlen(table[i]) < len || !equal_nocase_n(word, table[i], len)) continue;
    // An exact match gets no preference: with entries "send" and "sendall", the word "send" gives
    // kAmbiguous, while "senda" gives 2.
    if (found != kNotFound) return kAmbiguous;
    found = i + 1;
  }
  return found;
}

}  // namespace kvn
