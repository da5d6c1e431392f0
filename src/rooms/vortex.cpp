// The vortex table: loading, the duplicate decision, noting marks, saving entries.
#include "rooms/vortex.h"

#include <strings.h>

#include <cstring>
#include <new>
#include <unordered_map>

#include "common/hostfiles.h"
#include "common/netlog.h"
#include "common/tables.h"
#include "common/timekeeping.h"
#include "msgbase/msgfile.h"
#include "common/nodes.h"
#include "platform/platform.h"

namespace kvn {

std::vector<VortexEntry> vtx_table;

namespace {

constexpr unsigned kNoMemory = 0x7002;
constexpr size_t kIdWidth = 20;

// (orig_id, gen) with the id normalised and in small letters, so equal keys are equal bytes.
struct Key {
  char id[kIdWidth] = {};
  uint16_t gen = 0;
  bool operator==(const Key& o) const { return gen == o.gen && std::memcmp(id, o.id, kIdWidth) == 0; }
};

struct KeyHash {
  size_t operator()(const Key& k) const {
    uint64_t h = 1469598103934665603ull ^ k.gen;
    for (char c : k.id) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
    return static_cast<size_t>(h);
  }
};

// The first entry of each key: a lookup finds what a search in file order would find first.
std::unordered_map<Key, int, KeyHash> index_by_key;
// The free entries of the loaded file, in file order; vtx_note takes them before growing.
std::vector<int> free_entries;
size_t next_free = 0;

Key make_key(const std::string& normalized, uint16_t g) {
  Key k;
  k.gen = g;
  size_t n = normalized.size() < kIdWidth ? normalized.size() : kIdWidth;
  for (size_t i = 0; i < n; ++i) {
    char c = normalized[i];
    k.id[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return k;
}

// The entry with that key, or -1.
int find_entry(const Key& k) {
  auto it = index_by_key.find(k);
  return it == index_by_key.end() ? -1 : it->second;
}

void index_entry(int i) {
  const VortexEntry& e = vtx_table[static_cast<size_t>(i)];
  if (e.is_free()) {
    free_entries.push_back(i);
  } else {
    index_by_key.emplace(make_key(normalize_id(e.orig_id()), e.gen()), i);
  }
}

// (date, time, source number) of the record after the entry's, as unsigned numbers in that order.
bool later_than_mark(const VortexEntry& e) {
  if (msgbuf.date != e.date()) return msgbuf.date > e.date();
  if (msgbuf.time != e.time()) return msgbuf.time > e.time();
  return msgbuf.srcId > e.my_vtx();
}

// A new entry at the end, or -1 without memory for it.
int grow_table() {
  try {
    vtx_table.emplace_back();
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return static_cast<int>(vtx_table.size()) - 1;
}

// A save failed and has not been followed by one that went through: the marks since then are
// only in memory, and each later save writes them all.
bool save_failing = false;

// The whole table: through a new file and a rename, so a save that fails leaves the last good
// file, and a read-only krvnvtx.sys is no obstacle. A disk too full for the new file may still
// take the entries over the file's own blocks. 0 or the errno of the failure.
int write_table() {
  std::vector<uint8_t> all;
  all.reserve(vtx_table.size() * VortexEntry::kSize);
  for (const VortexEntry& e : vtx_table) all.insert(all.end(), e.b.begin(), e.b.end());
  int err = replace_file(kVortexFile, all.data(), all.size());
  if (err == 0) return 0;
  int fd = open_once(kVortexFile, OpenMode::update);
  if (fd < 0) return err;
  bool ok = write_exact_at(fd, 0, all.data(), all.size()) && commit_file(fd);
  close_file(fd);
  return ok ? 0 : err;
}

void report_failed_save(int err, bool at_exit) {
  netlog_event(kEvText, "Can't save %s (%d)%s", kVortexFile, err,
               at_exit ? " at exit: this run's marks are lost" : ": marks kept for the next save");
  say_error("Can't save %s (%s)\n", kVortexFile, error_text(err).c_str());
}

}  // namespace

void vortex_reset() {
  save_failing = false;
  vtx_table.clear();
  vtx_table.shrink_to_fit();
  index_by_key.clear();
  free_entries.clear();
  next_free = 0;
}

void vtx_load() {
  vortex_reset();
  int fd = open_with_retries(kVortexFile, OpenMode::read);
  if (fd < 0) return;
  long long size = file_size(fd);
  size_t count = size > 0 ? static_cast<size_t>(size) / VortexEntry::kSize : 0;
  try {
    vtx_table.resize(count);
    index_by_key.reserve(count);
  } catch (const std::bad_alloc&) {
    close_file(fd);
    crash(kNoMemory);
  }
  size_t whole = 0;
  while (whole < count && read_exact_at(fd, whole * VortexEntry::kSize, vtx_table[whole].data(),
                                        VortexEntry::kSize)) {
    ++whole;
  }
  close_file(fd);
  vtx_table.resize(whole);
  for (size_t i = 0; i < whole; ++i) index_entry(static_cast<int>(i));
}

bool is_vortex(uint16_t g) {
  std::string mine = normalize_id(cfg.node_id());
  std::string theirs = normalize_id(msgbuf.orig_id);
  if (strcasecmp(mine.c_str(), theirs.c_str()) == 0) {
    netlog_event(kEvText, "%s", "vtx got one of ours back!");
    return true;
  }
  if (today() < msgbuf.date) {
    netlog_event(kEvText, "vtx today < msg date=%s, id=%s", format_date(msgbuf.date), theirs.c_str());
  }
  int i = find_entry(make_key(theirs, g));
  if (i < 0) return false;
  const VortexEntry& e = vtx_table[static_cast<size_t>(i)];
  if (later_than_mark(e)) return false;
  if (msgbuf.srcId > e.my_vtx()) {
    netlog_event(kEvText, "date/time < but id > from %s", theirs.c_str());
    return false;
  }
  return true;
}

void vtx_note(uint16_t g) {
  std::string id = normalize_id(msgbuf.orig_id);
  if (id.empty()) {
    netlog_event(kEvText, "%s", "vtx orig_id NULL");
    return;
  }
  Key key = make_key(id, g);
  int i = find_entry(key);
  if (i < 0) {
    i = next_free < free_entries.size() ? free_entries[next_free++] : grow_table();
    if (i < 0) return;  // stored, but not noted
    VortexEntry& fresh = vtx_table[static_cast<size_t>(i)];
    fresh.clear();
    fresh.set_orig_id(id);
    fresh.set_gen(g);
    index_by_key.emplace(key, i);
  }
  VortexEntry& e = vtx_table[static_cast<size_t>(i)];
  e.set_date(msgbuf.date);
  e.set_time(msgbuf.time);
  e.set_my_vtx(msgbuf.srcId);
  vtx_save(i);
}

void vtx_save(int i) {
  if (vtx_table.empty()) return;  // an empty table is what an empty or missing file loads as
  bool at_exit = i == -1;
  int err = write_table();
  if (err != 0 && (at_exit || !save_failing)) report_failed_save(err, at_exit);
  if (err == 0 && save_failing) netlog_event(kEvText, "%s saved again", kVortexFile);
  save_failing = err != 0;
  if (at_exit) vortex_reset();
}

}  // namespace kvn
