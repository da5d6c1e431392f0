// The vortex table: loading, the duplicate decision, noting marks, saving entries.
#include "rooms/vortex.h"

#include <strings.h>

#include <cstring>
#include <new>
#include <unordered_map>

#include "common/host.h"
#include "common/hostfiles.h"
#include "common/netlog.h"
#include "common/tables.h"
#include "common/timekeeping.h"
#include "msgbase/msgfile.h"
#include "common/nodes.h"
#include "platform/platform.h"

namespace kvn {


namespace {

constexpr unsigned kNoMemory = 0x7002;
constexpr size_t kIdWidth = 20;

using Key = VortexTable::Key;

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
int find_entry(Host& host, const Key& k) {
  auto it = host.vortex.index_by_key.find(k);
  return it == host.vortex.index_by_key.end() ? -1 : it->second;
}

void index_entry(Host& host, int i) {
  const VortexEntry& e = host.vortex.entries[static_cast<size_t>(i)];
  if (e.is_free()) {
    host.vortex.free_entries.push_back(i);
  } else {
    host.vortex.index_by_key.emplace(make_key(normalize_id(e.orig_id()), e.gen()), i);
  }
}

// (date, time, source number) of the record after the entry's, as unsigned numbers in that order.
bool later_than_mark(const MessageRecord& m, const VortexEntry& e) {
  if (m.date != e.date()) return m.date > e.date();
  if (m.time != e.time()) return m.time > e.time();
  return m.srcId > e.my_vtx();
}

// A new entry at the end, or -1 without memory for it.
int grow_table(Host& host) {
  try {
    host.vortex.entries.emplace_back();
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return static_cast<int>(host.vortex.entries.size()) - 1;
}

// The whole table: through a new file and a rename, so a save that fails leaves the last good
// file, and a read-only krvnvtx.sys is no obstacle. A disk too full for the new file may still
// take the entries over the file's own blocks. 0 or the errno of the failure.
int write_table(Host& host) {
  std::vector<uint8_t> all;
  all.reserve(host.vortex.entries.size() * VortexEntry::kSize);
  for (const VortexEntry& e : host.vortex.entries) all.insert(all.end(), e.b.begin(), e.b.end());
  int err = replace_file(host_path(host, kVortexFile), all.data(), all.size());
  if (err == 0) return 0;
  int fd = open_once(host_path(host, kVortexFile), OpenMode::update);
  if (fd < 0) return err;
  bool ok = write_exact_at(fd, 0, all.data(), all.size()) && commit_file(fd);
  close_file(fd);
  return ok ? 0 : err;
}

void report_failed_save(Host& host, int err, bool at_exit) {
  netlog_event(host, kEvText, "Can't save %s (%d)%s", kVortexFile, err,
               at_exit ? " at exit: this run's marks are lost" : ": marks kept for the next save");
  say_error("Can't save %s (%s)\n", kVortexFile, error_text(err).c_str());
}

}  // namespace

void vortex_reset(Host& host) {
  host.vortex.save_failing = false;
  host.vortex.entries.clear();
  host.vortex.entries.shrink_to_fit();
  host.vortex.index_by_key.clear();
  host.vortex.free_entries.clear();
  host.vortex.next_free = 0;
}

void vtx_load(Host& host) {
  vortex_reset(host);
  int fd = open_with_retries(host_path(host, kVortexFile), OpenMode::read);
  if (fd < 0) return;
  long long size = file_size(fd);
  size_t count = size > 0 ? static_cast<size_t>(size) / VortexEntry::kSize : 0;
  try {
    host.vortex.entries.resize(count);
    host.vortex.index_by_key.reserve(count);
  } catch (const std::bad_alloc&) {
    close_file(fd);
    crash(kNoMemory);
  }
  size_t whole = 0;
  while (whole < count && read_exact_at(fd, whole * VortexEntry::kSize, host.vortex.entries[whole].data(),
                                        VortexEntry::kSize)) {
    ++whole;
  }
  close_file(fd);
  host.vortex.entries.resize(whole);
  for (size_t i = 0; i < whole; ++i) index_entry(host, static_cast<int>(i));
}

bool is_vortex(Host& host, uint16_t g) {
  std::string mine = normalize_id(host.cfg.node_id());
  std::string theirs = normalize_id(host.msgbuf.orig_id);
  if (strcasecmp(mine.c_str(), theirs.c_str()) == 0) {
    netlog_event(host, kEvText, "%s", "vtx got one of ours back!");
    return true;
  }
  if (today() < host.msgbuf.date) {
    netlog_event(host, kEvText, "vtx today < msg date=%s, id=%s", format_date(host.msgbuf.date).c_str(), theirs.c_str());
  }
  int i = find_entry(host, make_key(theirs, g));
  if (i < 0) return false;
  const VortexEntry& e = host.vortex.entries[static_cast<size_t>(i)];
  if (later_than_mark(host.msgbuf, e)) return false;
  if (host.msgbuf.srcId > e.my_vtx()) {
    netlog_event(host, kEvText, "date/time < but id > from %s", theirs.c_str());
    return false;
  }
  return true;
}

void vtx_note(Host& host, uint16_t g) {
  std::string id = normalize_id(host.msgbuf.orig_id);
  if (id.empty()) {
    netlog_event(host, kEvText, "%s", "vtx orig_id NULL");
    return;
  }
  Key key = make_key(id, g);
  int i = find_entry(host, key);
  if (i < 0) {
    i = host.vortex.next_free < host.vortex.free_entries.size() ? host.vortex.free_entries[host.vortex.next_free++] : grow_table(host);
    if (i < 0) return;  // stored, but not noted
    VortexEntry& fresh = host.vortex.entries[static_cast<size_t>(i)];
    fresh.clear();
    fresh.set_orig_id(id);
    fresh.set_gen(g);
    host.vortex.index_by_key.emplace(key, i);
  }
  VortexEntry& e = host.vortex.entries[static_cast<size_t>(i)];
  e.set_date(host.msgbuf.date);
  e.set_time(host.msgbuf.time);
  e.set_my_vtx(host.msgbuf.srcId);
  vtx_save(host, i);
}

void vtx_save(Host& host, int i) {
  if (host.vortex.entries.empty()) return;  // an empty table is what an empty or missing file loads as
  bool at_exit = i == -1;
  int err = write_table(host);
  if (err != 0 && (at_exit || !host.vortex.save_failing)) report_failed_save(host, err, at_exit);
  if (err == 0 && host.vortex.save_failing) netlog_event(host, kEvText, "%s saved again", kVortexFile);
  host.vortex.save_failing = err != 0;
  if (at_exit) vortex_reset(host);
}

}  // namespace kvn
