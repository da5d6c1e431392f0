// File names between nodes.
#include "files/names.h"

#include <cstring>

#include "common/callstate.h"
#include "common/tables.h"
#include "common/text.h"

namespace kvn {

namespace {

bool same_letter(char a, char b) {
  return to_lower(static_cast<unsigned char>(a)) == to_lower(static_cast<unsigned char>(b));
}

// '*' any run, '?' one character, case ignored; on a mismatch after a '*' the star takes one more
// character and the match goes on from there.
bool glob(const std::string& p, const std::string& s) {
  size_t pi = 0, si = 0;
  size_t star = std::string::npos, star_s = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == '?' || (p[pi] != '*' && same_letter(p[pi], s[si])))) {
      ++pi;
      ++si;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      star_s = si;
    } else if (star != std::string::npos) {
      pi = star + 1;
      si = ++star_s;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

bool all_digits_from(const std::string& s, size_t from, size_t to) {
  if (from >= to) return false;
  for (size_t i = from; i < to; ++i) {
    if (!is_digit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

bool ends_with_nocase(const std::string& s, const char* tail) {
  size_t n = std::strlen(tail);
  return s.size() >= n && equal_nocase(s.c_str() + s.size() - n, tail);
}

bool starts_with_nocase(const std::string& s, const char* head) {
  return equal_nocase_n(s.c_str(), head, std::strlen(head));
}

// Digits followed by one of the list extensions: N.ml, N.rfl, N.sfl, NNNMMM.rml, NNNMMM.rtl.
bool numbered_list(const std::string& s) {
  for (const char* ext : {".ml", ".rfl", ".sfl", ".rml", ".rtl"}) {
    if (ends_with_nocase(s, ext) && all_digits_from(s, 0, s.size() - std::strlen(ext))) return true;
  }
  return false;
}

const char* const kFixedNames[] = {
    // the net directory's own files
    "mail.$$$", "mail.chk", "netlog.sys", "netconfg.inp", kCallStateFile,
    // the host's data files and the networker's files in the current directory
    kTableFile, kUserFile, kMsgFile, kMailFile, kRoomFile, kNodeFile, kLogFile, kCallLogFile,
    "krvnvtx.sys", "mailrout.sys", "netcrash", kOldTableKeepFile,
    // what the host keeps in its file rooms, and the host kit's downloads directory
    "password.sys", "dir.dir", "downloads",
};

// The host's own files all begin so (the table file, its kept copy, the data files, and whatever
// else the host keeps beside them).
constexpr const char* kHostFamily = "krvn";
// The networker's hidden work: the kept table's directory, the receive directories.
constexpr const char* kHiddenWork = ".kvn";

// "krvnvtx.sys.new", "netlog.bak": a fixed name with a temporary or backup ending, or its stem
// with ".bak".
bool fixed_name_variant(const std::string& s) {
  for (const char* fixed : kFixedNames) {
    size_t n = std::strlen(fixed);
    if (s.size() > n && s[n] == '.' && equal_nocase_n(s.c_str(), fixed, n)) return true;
    const char* dot = std::strchr(fixed, '.');
    size_t stem = dot ? static_cast<size_t>(dot - fixed) : n;
    if (s.size() == stem + 4 && equal_nocase_n(s.c_str(), fixed, stem) &&
        equal_nocase(s.c_str() + stem, ".bak")) {
      return true;
    }
  }
  return false;
}

// YYYYMMDD.NNN, the dated diagnostic files the networker leaves in the host directory.
bool dated_file(const std::string& s) {
  return s.size() == 12 && s[8] == '.' && all_digits_from(s, 0, 8) && all_digits_from(s, 9, 12);
}

}  // namespace

bool dos_match(const std::string& pattern, const std::string& name) {
  size_t pdot = pattern.rfind('.');
  if (pdot == std::string::npos) return glob(pattern, name);
  size_t ndot = name.rfind('.');
  std::string base = ndot == std::string::npos ? name : name.substr(0, ndot);
  std::string ext = ndot == std::string::npos ? std::string() : name.substr(ndot + 1);
  return glob(pattern.substr(0, pdot), base) && glob(pattern.substr(pdot + 1), ext);
}

std::string plain_name(const std::string& name) {
  size_t cut = name.find_last_of("/\\:");
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

bool refused_name(const std::string& s) {
  for (const char* fixed : kFixedNames) {
    if (equal_nocase(s.c_str(), fixed)) return true;
  }
  if (numbered_list(s) || fixed_name_variant(s) || dated_file(s)) return true;
  if (starts_with_nocase(s, kHostFamily) || starts_with_nocase(s, kHiddenWork)) return true;
  // mailNNN.chk, the caller's copy of a check file; msg.NNN, a received room
  if (starts_with_nocase(s, "mail") && ends_with_nocase(s, ".chk") &&
      all_digits_from(s, 4, s.size() - 4)) {
    return true;
  }
  return starts_with_nocase(s, "msg.") && all_digits_from(s, 4, s.size());
}

bool storable_name(const std::string& plain) {
  return !plain.empty() && plain != "." && plain != ".." && !refused_name(plain);
}

bool pattern_has_path(const std::string& pattern) {
  return pattern.find_first_of("/\\:") != std::string::npos || pattern == "..";
}

}  // namespace kvn
