// The call state file and the call reporter.
#include "common/callstate.h"
#include "common/host.h"
#include "common/hostfiles.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "platform/platform.h"

namespace kvn {

namespace {

// Each of these lines starts with '#', so parse_call_state skips them, and format_call_state
// writes the header afresh each time.
const char kHeader[] =
    "# KVNnetworker call state (callstate.txt), format 1.\n"
    "# Written by the networker only, each time through a new name and a rename.\n"
    "# Lines of fields separated by one tab; lines starting with '#' are comments.\n"
    "#   networker PID STARTED               the networker that runs now; absent when none runs\n"
    "#   now WHEN TEXT                       what it does: \"waiting for calls\", \"calling Bravo\",\n"
    "#                                       \"receiving mail from Bravo 40 %\"; absent when none runs\n"
    "#   node ID NAME WHEN DIRECTION OUTCOME REASON\n"
    "#        the last call with one neighbour: DIRECTION \"to\" (this node called) or \"from\" (it\n"
    "#        called here); OUTCOME one word: completed, carrier-lost, no-dialtone, no-carrier, busy,\n"
    "#        not-stable, refused; REASON the words of the reason, possibly empty\n"
    "#   moved ID BYTES-SENT BYTES-RECEIVED LETTERS-SENT LETTERS-RECEIVED ROOM-SENT ROOM-RECEIVED\n"
    "#        running totals of what the calls with one neighbour moved: block-transfer data bytes,\n"
    "#        private letters and room messages; decimal numbers\n"
    "# WHEN and STARTED are local times \"2026-12-24 14:05:09\". Fields hold no tabs or line ends.\n";

// A field never holds the separators: control bytes become spaces.
std::string field(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    // The cast matters where char is signed: a byte from 0x80 up would count as negative, fall
    // below 0x20 and turn UTF-8 text into spaces. Each control byte becomes one space, so the
    // length stays the same.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return out;
}

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> out;
  size_t from = 0;
  // Empty fields are kept and n tabs give n + 1 fields, so a node line with an empty reason still
  // has its seven. Even an empty line yields one empty field, which lets the parser read f[0]
  // without a size check.
  while (true) {
    size_t tab = line.find('\t', from);
    out.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
    if (tab == std::string::npos) return out;
    from = tab + 1;
  }
}

}  // namespace

// A linear search that keeps one entry per id. The reference points into the vector, so it holds
// only until the next call that inserts a new id, which may move the entries; totals_of has the
// same limit.
NeighbourOutcome& CallState::node(const std::string& id) {
  for (auto& n : nodes) {
    if (n.id == id) return n;
  }
  nodes.push_back(NeighbourOutcome{});
  nodes.back().id = id;
  return nodes.back();
}

NeighbourTotals& CallState::totals_of(const std::string& id) {
  for (auto& t : totals) {
    if (t.id == id) return t;
  }
  totals.push_back(NeighbourTotals{});
  totals.back().id = id;
  return totals.back();
}

std::string format_call_state(const CallState& s) {
  std::string out = kHeader;
  // The pid decides for both lines: with a pid of 0, a `now` text left in the state is not
  // written.
  if (s.pid > 0) {
    out += "networker\t" + std::to_string(s.pid) + "\t" + field(s.started) + "\n";
    if (!s.now.empty()) out += "now\t" + field(s.now_when) + "\t" + field(s.now) + "\n";
  }
  for (const auto& n : s.nodes) {
    out += "node\t" + field(n.id) + "\t" + field(n.name) + "\t" + field(n.when) + "\t" +
           field(n.direction) + "\t" + field(n.outcome) + "\t" + field(n.reason) + "\n";
  }
  for (const auto& t : s.totals) {
    out += "moved\t" + field(t.id);
    // The same order as the pointer array in parse_call_state; the two have to change together, or
    // counts read back land in the wrong totals.
    for (uint64_t v : {t.bytes_sent, t.bytes_received, t.letters_sent, t.letters_received,
                       t.room_sent, t.room_received}) {
      out += "\t" + std::to_string(v);
    }
    out += "\n";
  }
  return out;
}

CallState parse_call_state(const std::string& text) {
  CallState s;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f = split_tabs(line);
    // The size checks make short lines fall through unread, while extra fields at the end are
    // ignored. A pid without leading digits reads as 0, the value for no networker.
    if (f[0] == "networker" && f.size() >= 3) {
      s.pid = std::strtol(f[1].c_str(), nullptr, 10);
      s.started = f[2];
    } else if (f[0] == "now" && f.size() >= 3) {
      s.now_when = f[1];
      s.now = f[2];
    } else if (f[0] == "node" && f.size() >= 7) {
      NeighbourOutcome& n = s.node(f[1]);
      n.name = f[2];
      n.when = f[3];
      n.direction = f[4];
      n.outcome = f[5];
      n.reason = f[6];
    } else if (f[0] == "moved" && f.size() >= 8) {
      NeighbourTotals& t = s.totals_of(f[1]);
      uint64_t* v[] = {&t.bytes_sent, &t.bytes_received, &t.letters_sent, &t.letters_received,
                       &t.room_sent, &t.room_received};
      // The counts begin at field 2, after the word and the id. They are assigned, not added, so
      // of two lines for one id the last one counts.
      for (size_t i = 0; i < 6; ++i) *v[i] = std::strtoull(f[i + 2].c_str(), nullptr, 10);
    }
  }
  return s;
}

CallState read_call_state(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (!read_whole_file(path, bytes)) return CallState{};
  return parse_call_state(std::string(bytes.begin(), bytes.end()));
}

int write_call_state(const std::string& path, const CallState& s) {
  std::string text = format_call_state(s);
  return replace_file(path, text.data(), text.size());
}

void add_totals(NeighbourTotals& t, const NeighbourTotals& delta) {
  t.bytes_sent += delta.bytes_sent;
  t.bytes_received += delta.bytes_received;
  t.letters_sent += delta.letters_sent;
  t.letters_received += delta.letters_received;
  t.room_sent += delta.room_sent;
  t.room_received += delta.room_received;
}

int merge_call_state(const std::string& path, int lock_fd, CallState& mine, const CallState& changes) {
  // A read and a write of a small file; a holder that takes this long is stuck, and writing
  // without the lock risks less than a line that stops reporting.
  constexpr uint32_t kWaitTenths = 50;
  uint32_t start = monotonic_tenths();
  bool held = false;
  // The unsigned difference stays right when the counter wraps: from 4294967290 to 4 is 10 tenths.
  // After 50 tenths, five seconds, the merge goes on with `held` false.
  while (!(held = lock_range(lock_fd, kLinesStateByte, 1)) && monotonic_tenths() - start < kWaitTenths) {
    give_up_slice();
  }
  // Read only after the wait for the lock: a state read earlier could miss what another writer
  // stored meanwhile, and the write below would wipe that out.
  CallState merged = read_call_state(path);
  merged.pid = mine.pid;
  merged.started = mine.started;
  // A writer that said nothing new leaves the latest "now" another wrote.
  if (!changes.now.empty()) {
    merged.now = changes.now;
    merged.now_when = changes.now_when;
  }
  for (const auto& n : changes.nodes) merged.node(n.id) = n;
  // `changes` has to hold only what was moved since the last write: a file total of 1000 and a
  // change of 200 give 1200, while passing a running total would count the old bytes twice.
  for (const auto& t : changes.totals) add_totals(merged.totals_of(t.id), t);
  int err = write_call_state(path, merged);
  if (held) unlock_range(lock_fd, kLinesStateByte, 1);
  if (err == 0) {
    // What this writer does stays its own, whatever another wrote last.
    merged.now.swap(mine.now);
    merged.now_when.swap(mine.now_when);
    mine = std::move(merged);
  }
  return err;
}

std::string local_time_text() {
  WallTime t = wall_clock();
  char buf[32];
  snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
           t.minute, t.second);
  return buf;
}

std::string progress_text(const TransferProgress& p) {
  char buf[128];
  // Multiplying by 10 before dividing keeps the precision: 6000 bytes in 25 tenths give 60000 / 25
  // = 2400 bytes/s. At 0 tenths the rate is 0, which avoids a division by zero.
  unsigned long long rate = p.tenths ? p.bytes * 10 / p.tenths : 0;
  if (p.total > 0) {
    // Rounds down, so 100 appears only once everything has moved: 1023999 of 1024000 gives 99.
    // More bytes than the total still show 100.
    unsigned long long share = p.bytes >= p.total ? 100 : p.bytes * 100 / p.total;
    snprintf(buf, sizeof buf, "%llu of %llu bytes (%llu %%), %llu bytes/s",
             static_cast<unsigned long long>(p.bytes), static_cast<unsigned long long>(p.total),
             share, rate);
  } else {
    snprintf(buf, sizeof buf, "%llu bytes, %llu bytes/s", static_cast<unsigned long long>(p.bytes),
             rate);
  }
  return buf;
}

void report_event(Host& host, int type, const std::string& text) {
  if (host.reporter) host.reporter->event(type, text);
}

void report_calling(Host& host, const std::string& id) {
  if (host.reporter) host.reporter->calling(id);
}

void report_progress(Host& host, const TransferProgress& p) {
  if (host.reporter) host.reporter->progress(p);
}

void report_bytes(Host& host, bool sending, uint64_t bytes) {
  // A count of 0 stops here, so a reporter need not test for it.
  if (host.reporter && bytes > 0) host.reporter->bytes(sending, bytes);
}

void report_moved(Host& host, Moved what, bool sending, uint64_t count) {
  if (host.reporter && count > 0) host.reporter->moved(what, sending, count);
}

}  // namespace kvn
