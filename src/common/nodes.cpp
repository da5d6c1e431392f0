// Finding nodes by id and keeping nettab in step with krvnnet.sys.
#include "common/host.h"
#include "common/nodes.h"

#include <cstring>

#include "common/hostfiles.h"
#include "common/tables.h"
#include "common/text.h"
#include "platform/platform.h"

namespace kvn {

// Folds ASCII letters to upper case and XORs each byte in, shifted left by its position modulo 8:
// "ab" and "AB" both give 0x41 ^ (0x42 << 1) = 0xC5.
uint16_t name_hash(const std::string& text) {
  uint16_t h = 0;
  int s = 0;
  for (unsigned char uc : text) {
    if (uc >= 'a' && uc <= 'z') uc = static_cast<unsigned char>(uc - 'a' + 'A');
    // The host's chars are signed: a byte above 127 widens with its sign bits set.
    uint16_t c = static_cast<uint16_t>(static_cast<int16_t>(static_cast<int8_t>(uc)));
    h = static_cast<uint16_t>(h ^ static_cast<uint16_t>(c << s));
    s = (s + 1) % 8;
  }
  // Keeps 0 for empty text alone.
  if (h == 0 && !text.empty()) h = 1;
  return h;
}

std::string normalize_id(const std::string& id) {
  std::string out;
  for (unsigned char c : id) {
    if (is_letter(c) || is_digit(c)) out += static_cast<char>(c);
  }
  return out;
}

// The hash in nettab spares a disk read for most nodes that cannot match; as different ids can
// share a hash, the id in the full record decides. A failed search may leave cur.rec holding the
// last candidate read, so check the index first.
int find_node(Host& host, CurrentNode& cur, const std::string& id) {
  std::string key = normalize_id(id);
  uint16_t hash = name_hash(key);
  int count = static_cast<int>(host.nettab.size());
  for (int i = 0; i < count && i < host.netcfg.node_count(); ++i) {
    if (!(host.nettab[i].flags() & kNodeInUse) || host.nettab[i].id_hash() != hash) continue;
    load_node(host, cur, i);
    if (equal_nocase(normalize_id(cur.rec.id()).c_str(), key.c_str())) return i;
  }
  cur.index = -1;
  return -1;
}

int nodes_known(Host& host) {
  // Read as signed: a stored count of 0x8000 or more comes out negative, and is returned so.
  int count = static_cast<int16_t>(host.netcfg.node_count());
  int held = static_cast<int>(host.nettab.size());
  return count < held ? count : held;
}

void load_node(Host& host, CurrentNode& cur, int index) {
  cur.index = index;
  // With -1 the node is deselected, but cur.rec keeps its old bytes.
  if (index == -1) return;
  if (index < 0 || !read_exact_at(host.files.net, static_cast<uint64_t>(index) * NodeRecord::kSize,
                                  cur.rec.data(), NodeRecord::kSize)) {
    crash(0x200);
  }
}

void refresh_netnode(NetNode& n, const NodeRecord& r) {
  n.set_flags(r.flags());
  n.set_name(r.name());
  n.set_last_call_day(r.last_call_day());
  n.set_carried(r.carried());
  n.set_options(r.options());
  std::memcpy(n.rooms_bytes(), r.rooms_bytes(), kSharedRooms * kSharedRoomSize);
  // Must be hashed just as find_node hashes its key, or the node can't be found.
  n.set_id_hash(name_hash(normalize_id(r.id())));
}

void save_node(Host& host, CurrentNode& cur, int index) {
  if (index == -1) return;
  // Checked before nettab is indexed; node_count also keeps the write within the counted records.
  if (index < 0 || index >= host.netcfg.node_count() || index >= static_cast<int>(host.nettab.size())) {
    crash(0x203);
  }
  cur.index = index;
  // The summary changes before the write, so a failed write leaves nettab ahead of the file.
  refresh_netnode(host.nettab[index], cur.rec);
  if (!write_exact_at(host.files.net, static_cast<uint64_t>(index) * NodeRecord::kSize,
                      cur.rec.data(), NodeRecord::kSize)) {
    crash(0x602);
  }
  commit_file(host.files.net);
}

}  // namespace kvn
