// Mail lists, routed-mail lists and routes of a host directory.
#include "common/host.h"
#include "tools/hostkit/hostkit_mail.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/bytes.h"
#include "common/lists.h"
#include "common/tables.h"
#include "common/text.h"
#include "mail/mail.h"
#include "mail/route.h"
#include "common/nodes.h"
#include "platform/platform.h"
#include "tools/hostkit/hostkit.h"
#include "tools/hostkit/hostkit_io.h"

namespace kvn {
namespace {

using hostkit::read_record;

// Both ids go through normalize_id and are then compared without regard to case, so punctuation
// and spacing do not tell two ids apart. Two ids that both reduce to nothing count as equal, so a
// caller that may meet blank ids has to rule them out first.
bool same_reduced(const std::string& a, const std::string& b) {
  return equal_nocase(normalize_id(a).c_str(), normalize_id(b).c_str());
}

// Inside a view or an edit: the node of the table with that id, in use; -1 when none.
int table_node(const std::string& id) {
  // The records come from the node file, not from the summaries in memory; the loaded table only
  // gives the count. The lowest matching index wins, and a record that cannot be read throws
  // instead of counting as no match.
  for (int i = 0; i < default_host().netcfg.node_count(); ++i) {
    NodeRecord r = read_record<NodeRecord>(kNodeFile, static_cast<size_t>(i));
    if ((r.flags() & kNodeInUse) && same_reduced(r.id(), id)) return i;
  }
  return -1;
}

int table_node_or_throw(const std::string& id, const char* role) {
  int i = table_node(id);
  if (i < 0) {
    throw HostKitError(std::string("no node with id \"") + id + "\" (" + role +
                       "); routed and direct mail are listed by the node's index in the table");
  }
  return i;
}

// A route file that cannot be read gives an empty list, the same as having no routes. The loop
// takes whole records only, so a partial record at the end is left out. File order is kept, which
// matters because lookups stop at the first match.
std::vector<RouteRecord> read_routes() {
  std::vector<uint8_t> bytes;
  std::vector<RouteRecord> out;
  if (!read_whole_file(kRouteFile, bytes)) return out;
  for (size_t at = 0; at + RouteRecord::kSize <= bytes.size(); at += RouteRecord::kSize) {
    RouteRecord r;
    std::memcpy(r.data(), &bytes[at], RouteRecord::kSize);
    out.push_back(r);
  }
  return out;
}

void write_routes(const std::vector<RouteRecord>& routes) {
  std::vector<uint8_t> bytes;
  for (const RouteRecord& r : routes) bytes.insert(bytes.end(), r.b.begin(), r.b.end());
  if (int err = replace_file(kRouteFile, bytes.data(), bytes.size())) {
    throw HostKitError(std::string("cannot write ") + kRouteFile + ": " + std::strerror(err));
  }
}

// The length is checked on the reduced form, the one that gets stored, so dashes or blanks in the
// typed id do not count towards the limit of kIdWidth - 1 characters.
std::string reduced_id(const std::string& id, const char* what) {
  std::string r = normalize_id(id);
  if (r.empty()) throw HostKitError(std::string(what) + " \"" + id + "\" has no letters or digits");
  hostkit_check_length(what, r, RouteRecord::kIdWidth);
  return r;
}

// Under the list's lock, as a networker sending the list settles it under the same lock.
void append_locator(const std::string& path, const MsgLoc& loc) {
  // The number fills bytes 0 to 3 and the sector bytes 4 and 5. hostkit_mail_items divides a
  // list's size by the same kMsgLocSize to count its letters.
  uint8_t rec[kMsgLocSize];
  put32(rec, loc.number);
  put16(rec + 4, loc.sector);
  if (append_to_list(path, rec, sizeof rec) != 0) {
    throw HostKitError("cannot append to " + path);
  }
}

}  // namespace

MailWay hostkit_mail_way(const std::string& dest_id, const std::string& via) {
  MailWay way;
  // Looked up before the route is chosen, so an unknown destination throws even when `via` is
  // given.
  way.dest = table_node_or_throw(dest_id, "destination");
  if (!via.empty()) {
    way.hop = table_node_or_throw(via, "next hop");
    way.routed = true;
    return way;
  }
  for (const RouteRecord& r : read_routes()) {
    // A route with a blank destination is skipped, as it would otherwise match any id that also
    // reduces to nothing.
    if (!normalize_id(r.dest()).empty() && same_reduced(r.dest(), dest_id)) {
      way.hop = table_node_or_throw(r.next_hop(), "next hop of its route");
      // Mail stays routed even if the route's next hop is the destination itself; it then goes
      // into the routed-mail list (dest, dest), not the plain mail list.
      way.routed = true;
      return way;
    }
  }
  way.hop = way.dest;
  return way;
}

void hostkit_queue_mail(const MailWay& way, const MsgLoc& loc) {
  // The locator is appended before the flag is set, so a failed append throws with no flag raised
  // for it. With hop 1 and dest 3, routed mail goes into the list for (1, 3) and flags node 1;
  // direct mail to 3 goes into node 3's list and flags node 3.
  append_locator(way.routed ? routed_list_path(default_host(), way.hop, way.dest) : mail_list_path(default_host(), way.dest), loc);
  NodeRecord r = read_record<NodeRecord>(kNodeFile, static_cast<size_t>(way.hop));
  r.set_flags(r.flags() | (way.routed ? kNodeRouteMail : kNodeMailWaiting));
  hostkit::store_node(way.hop, r);
}

void hostkit_route_add(const std::string& dir, const std::string& dest, const std::string& hop) {
  std::string d = reduced_id(dest, "destination id");
  std::string h = reduced_id(hop, "next hop id");
  // A view is enough here, since the route file is written directly and the loaded tables do not
  // change. The next hop must be in the node table, but the destination is not looked up.
  hostkit_view(dir, [&] {
    table_node_or_throw(hop, "next hop");
    std::vector<RouteRecord> routes = read_routes();
    RouteRecord* entry = nullptr;
    for (RouteRecord& r : routes) {
      if (!entry && same_reduced(r.dest(), d)) entry = &r;
    }
    // emplace_back may move the vector's storage, but it runs only when no entry was found, so
    // `entry` never points into the old storage.
    if (!entry) entry = &routes.emplace_back();
    entry->set_dest(d);
    entry->set_next_hop(h);
    write_routes(routes);
  });
}

bool hostkit_route_remove(const std::string& dir, const std::string& dest) {
  bool removed = false;
  hostkit_view(dir, [&] {
    std::vector<RouteRecord> routes = read_routes();
    std::vector<RouteRecord> kept;
    for (const RouteRecord& r : routes) {
      // Every route that matches is dropped, while hostkit_route_add changes only the first.
      if (same_reduced(r.dest(), dest)) {
        removed = true;
      } else {
        kept.push_back(r);
      }
    }
    if (removed) write_routes(kept);
  });
  return removed;
}

std::vector<RouteInfo> hostkit_routes(const std::string& dir) {
  std::vector<RouteInfo> out;
  hostkit_view(dir, [&] {
    for (const RouteRecord& r : read_routes()) out.push_back(RouteInfo{r.dest(), r.next_hop()});
  });
  return out;
}

std::vector<MailWork> hostkit_mail_items(
    const std::function<std::string(const std::string& name)>& file,
    const std::vector<NodeRecord>& nodes, size_t index) {
  auto size_of = [](const std::string& path) {
    std::error_code ec;
    auto n = std::filesystem::file_size(path, ec);
    return ec ? -1LL : static_cast<long long>(n);
  };
  auto letters = [](long long n) { return std::to_string(n) + (n == 1 ? " letter" : " letters"); };
  std::vector<MailWork> work;
  std::string n = std::to_string(index);
  // A missing file gives -1 and is passed over; an empty list that exists is still reported, with
  // 0 letters.
  if (long long s = size_of(file(n + ".ml")); s >= 0) {
    long long count = s / static_cast<long long>(kMsgLocSize);
    work.push_back({MailWork::mail, "", n + ".ml", count, "mail: " + letters(count) + " (" + n + ".ml)"});
  }
  // `dest` also takes the value `index`, which finds lists where the next hop is the destination
  // itself.
  for (size_t dest = 0; dest < nodes.size(); ++dest) {
    std::string rml = routed_list_name(static_cast<int>(index), static_cast<int>(dest));
    std::string rtl = transit_name(static_cast<int>(index), static_cast<int>(dest));
    std::string to = nodes[dest].id();
    if (long long s = size_of(file(rml)); s >= 0) {
      long long count = s / static_cast<long long>(kMsgLocSize);
      work.push_back({MailWork::routed, to, rml, count,
                      "routed mail for " + to + ": " + letters(count) + " (" + rml + ")"});
    }
    if (long long s = size_of(file(rtl)); s >= 0) {
      work.push_back({MailWork::transit, to, rtl, s,
                      "transit mail for " + to + ": " + std::to_string(s) +
                          (s == 1 ? " byte (" : " bytes (") + rtl + ")"});
    }
  }
  return work;
}

std::vector<std::string> hostkit_mail_work(
    const std::function<std::string(const std::string& name)>& file,
    const std::vector<NodeRecord>& nodes, size_t index) {
  std::vector<std::string> out;
  for (const MailWork& w : hostkit_mail_items(file, nodes, index)) out.push_back(w.text);
  return out;
}

std::map<int, std::vector<std::string>> hostkit_waiting_mail(const std::string& dir) {
  std::map<int, std::vector<std::string>> out;
  hostkit_view(dir, [&] {
    std::vector<NodeRecord> nodes;
    // All records are read before any node is examined, because each node's routed and transit
    // files are named by the ids of the others.
    for (int i = 0; i < default_host().netcfg.node_count(); ++i) {
      nodes.push_back(read_record<NodeRecord>(kNodeFile, static_cast<size_t>(i)));
    }
    auto file = [](const std::string& name) { return net_path(default_host(), name); };
    for (size_t i = 0; i < nodes.size(); ++i) {
      std::vector<std::string> work = hostkit_mail_work(file, nodes, i);
      if (!work.empty()) out[static_cast<int>(i)] = work;
    }
  });
  return out;
}

}  // namespace kvn
