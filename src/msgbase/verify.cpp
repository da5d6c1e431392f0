// Checking a message file against its header, and locator lists against the file.
#include "msgbase/verify.h"

#include <functional>

#include "msgbase/msgfile.h"
#include "platform/platform.h"

namespace kvn {

namespace {

struct Scanned {
  uint32_t number = 0;
  size_t start = 0;  // byte index in the circle
  size_t end = 0;    // index after the text's NUL
};

std::string at_text(size_t index) {
  return std::to_string(index / kSectorSize) + "/" + std::to_string(index % kSectorSize);
}

// Parses the message starting at `start`; false with `why` when it is incomplete.
bool parse_message(const std::vector<uint8_t>& circle, size_t start, Scanned& out,
                   std::string& why) {
  size_t n = circle.size();
  size_t i = (start + 1) % n;
  size_t steps = 1;
  auto next = [&](int& c) {
    if (steps++ >= n) return false;
    c = circle[i];
    i = (i + 1) % n;
    return true;
  };
  int c = 0;
  std::string digits;
  while (next(c) && c != 0 && c != kMsgStart) digits += static_cast<char>(c);
  // A message number is a 32-bit count: more digits than that, or a larger value, is damage.
  if (c != 0 || digits.empty() || digits.size() > 10 ||
      digits.find_first_not_of("0123456789") != std::string::npos ||
      std::stoull(digits) > UINT32_MAX) {
    why = "has no valid number";
    return false;
  }
  out.number = static_cast<uint32_t>(std::stoull(digits));
  out.start = start;
  for (;;) {
    int letter;
    if (!next(letter) || letter == kMsgStart) {
      why = "has no text field";
      return false;
    }
    while (next(c) && c != 0 && c != kMsgStart) {
    }
    if (c != 0) {
      why = std::string("has a field ") + static_cast<char>(letter) + " without NUL";
      return false;
    }
    if (letter == 'M') break;
  }
  out.end = i;
  return true;
}

// A message file's circle as both the check and the repair see it: its header, its bytes and the
// write position as an index into them.
struct Circle {
  MsgFileHeader header;
  std::vector<uint8_t> bytes;
  size_t write = 0;
};

// False when there is no circle to look at (no header, a header that does not fit the file, a
// circle that cannot be read); each reason goes to `problems`.
bool read_circle(int fd, Circle& c, std::vector<std::string>& problems) {
  if (!read_exact_at(fd, 0, c.header.data(), MsgFileHeader::kSize)) {
    problems.push_back("no header");
    return false;
  }
  const MsgFileHeader& h = c.header;
  size_t sectors = h.sector_count();
  long long size = file_size(fd);
  if (sectors == 0) problems.push_back("sectorCount is 0");
  if (size < static_cast<long long>(kAreaOffset + kSectorSize * sectors)) {
    problems.push_back("sectorCount " + std::to_string(sectors) + " is beyond the file's " +
                       std::to_string(size) + " bytes");
  }
  if (h.write_sector() >= sectors || h.write_offset() >= kSectorSize) {
    problems.push_back("write position " + std::to_string(h.write_sector()) + "/" +
                       std::to_string(h.write_offset()) + " is outside the circle");
  }
  if (!problems.empty()) return false;
  c.bytes.assign(kSectorSize * sectors, 0);
  if (!read_exact_at(fd, kAreaOffset, c.bytes.data(), c.bytes.size())) {
    problems.push_back("cannot read the circle");
    return false;
  }
  c.write = h.write_sector() * kSectorSize + h.write_offset();
  return true;
}

// The complete messages round the circle from its write position, in file order; a start byte
// that begins no complete message goes to `bad` (when given) with the reason.
std::vector<Scanned> scan_circle(const Circle& c,
                                 const std::function<void(size_t at, const std::string& why)>& bad) {
  std::vector<Scanned> order;
  for (size_t k = 0; k < c.bytes.size(); ++k) {
    size_t idx = (c.write + k) % c.bytes.size();
    if (c.bytes[idx] != kMsgStart) continue;
    Scanned s;
    std::string why;
    if (parse_message(c.bytes, idx, s, why)) {
      order.push_back(s);
    } else if (bad) {
      bad(idx, why);
    }
  }
  return order;
}

using Note = std::function<void(const std::string& what)>;

// Repair step 1: messages after the write position that were stored and linked (their locator is
// in `linked`) before the store was cut off are counted, and the write position moves past them.
void count_linked_stores(Circle& c, const std::set<std::pair<uint32_t, uint16_t>>& linked,
                         const Note& note) {
  MsgFileHeader& h = c.header;
  for (;;) {
    Scanned s;
    std::string why;
    if (c.bytes[c.write] != kMsgStart || !parse_message(c.bytes, c.write, s, why)) break;
    if (s.number != h.newest_msg() + 1 ||
        !linked.count({s.number, static_cast<uint16_t>(c.write / kSectorSize)})) {
      break;
    }
    h.set_newest_msg(s.number);
    c.write = s.end;
    note("message " + std::to_string(s.number) + " was stored and linked; now counted");
  }
}

// Repair step 2: a message begun at the write position and never counted is dropped (its start
// byte cleared). True when it was.
bool drop_cut_store(Circle& c, const Note& note) {
  if (c.bytes[c.write] != kMsgStart) return false;
  Scanned s;
  std::string why;
  if (parse_message(c.bytes, c.write, s, why) && s.number <= c.header.newest_msg()) return false;
  c.bytes[c.write] = 0;
  note("the message being stored at " + at_text(c.write) + " when the store was cut off is dropped");
  return true;
}

// Repair step 3: the first complete message after the write position, in a run that counts up to
// the newest and ends at the write position, is the oldest.
void find_oldest(Circle& c, const Note& note) {
  MsgFileHeader& h = c.header;
  std::vector<Scanned> order = scan_circle(c, nullptr);
  if (!order.empty() && order.back().number == h.newest_msg() && order.back().end == c.write) {
    size_t first = order.size() - 1;
    while (first > 0 && order[first - 1].number + 1 == order[first].number) --first;
    if (order[first].number != h.oldest_msg()) {
      note("oldestMsg " + std::to_string(h.oldest_msg()) + " is " + std::to_string(order[first].number));
      h.set_oldest_msg(order[first].number);
    }
  } else if (order.empty() && h.oldest_msg() != h.newest_msg() + 1) {
    // The cut store had overwritten every message there was.
    note("no message is left; oldestMsg " + std::to_string(h.newest_msg() + 1));
    h.set_oldest_msg(h.newest_msg() + 1);
  }
}

}  // namespace

BaseCheck check_message_file(int fd, const std::string& name) {
  BaseCheck r;
  auto problem = [&](const std::string& p) { r.problems.push_back(name + ": " + p); };
  Circle c;
  std::vector<std::string> unreadable;
  bool whole = read_circle(fd, c, unreadable);
  r.header = c.header;
  for (const std::string& p : unreadable) problem(p);
  if (!whole) return r;
  const MsgFileHeader& h = c.header;
  std::vector<Scanned> order = scan_circle(c, [&](size_t at, const std::string& why) {
    problem("message at " + at_text(at) + " " + why);
  });
  uint32_t expect = h.oldest_msg();
  for (const auto& s : order) {
    if (s.number != expect) {
      problem("message " + std::to_string(s.number) + " at " + at_text(s.start) + " where " +
              std::to_string(expect) + " was due");
    }
    expect = s.number + 1;
    r.live[s.number] = static_cast<uint16_t>(s.start / kSectorSize);
  }
  if (expect != h.newest_msg() + 1) {
    problem("the newest message is " + std::to_string(expect - 1) + ", the header says " +
            std::to_string(h.newest_msg()));
  }
  if (!order.empty() && order.back().end != c.write) {
    problem("the write position " + at_text(c.write) + " is not right after message " +
            std::to_string(order.back().number) + " (ends at " + at_text(order.back().end) + ")");
  }
  return r;
}

std::vector<std::string> repair_message_file(int fd, const std::string& name,
                                             const std::set<std::pair<uint32_t, uint16_t>>& linked) {
  std::vector<std::string> done;
  Circle c;
  std::vector<std::string> unreadable;
  // A header that does not fit the file is not what a cut store leaves: the check tells what is
  // wrong.
  if (!read_circle(fd, c, unreadable)) return done;
  const MsgFileHeader before = c.header;
  Note note = [&](const std::string& what) { done.push_back(name + ": " + what); };
  count_linked_stores(c, linked, note);
  bool cleared = drop_cut_store(c, note);
  find_oldest(c, note);
  MsgFileHeader& h = c.header;
  h.set_write_sector(static_cast<uint16_t>(c.write / kSectorSize));
  h.set_write_offset(static_cast<uint16_t>(c.write % kSectorSize));
  if (cleared) {
    uint8_t zero = 0;
    write_exact_at(fd, kAreaOffset + c.write, &zero, 1);
  }
  if (h.b != before.b) write_exact_at(fd, 0, h.data(), MsgFileHeader::kSize);
  if (cleared || h.b != before.b) commit_file(fd);
  return done;
}

void check_locators(const BaseCheck& base, const std::vector<MsgLoc>& list, bool ordered,
                    const std::string& what, std::vector<std::string>& problems) {
  uint32_t previous = 0;
  for (const MsgLoc& at : list) {
    if (at.number == 0) continue;
    std::string msg = what + ": message " + std::to_string(at.number);
    if (ordered && at.number <= previous) problems.push_back(msg + " is out of order");
    previous = at.number;
    if (at.number > base.header.newest_msg()) {
      problems.push_back(msg + " is newer than the newest message");
    } else if (at.number >= base.header.oldest_msg()) {
      auto it = base.live.find(at.number);
      if (it == base.live.end()) {
        problems.push_back(msg + " is not in the file");
      } else if (it->second != at.sector) {
        problems.push_back(msg + " is at sector " + std::to_string(it->second) + ", not " +
                           std::to_string(at.sector));
      }
    }
  }
}

}  // namespace kvn
