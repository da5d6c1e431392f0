// Routed mail refused by the next hop as for an unknown destination.
#include "common/host.h"
#include "mail/refused.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/bytes.h"
#include "common/netconfig.h"
#include "common/netlog.h"
#include "common/nodes.h"
#include "common/tables.h"
#include "common/text.h"
#include "common/timekeeping.h"
#include "mail/mail.h"
#include "mail/route.h"
#include "msgbase/msgfile.h"
#include "msgbase/netformat.h"
#include "msgbase/notice.h"
#include "platform/platform.h"

namespace kvn {

namespace {

// Bounced letters are read from the message file and notices are stored there, so bounce holds a
// RoomVisit to this room for both.
constexpr int kMailRoom = 1;

std::string refused_path(Host& host) { return net_path(host, kRefusedFile); }

// A missing or unreadable file counts as no refusals. Whole records are taken only: a file of 20
// bytes gives two, and the last 4 bytes are ignored.
std::vector<RefusedRoute> read_refused(Host& host) {
  std::vector<RefusedRoute> out;
  std::vector<uint8_t> bytes;
  if (!read_whole_file(refused_path(host), bytes)) return out;
  for (size_t at = 0; at + RefusedRoute::kSize <= bytes.size(); at += RefusedRoute::kSize) {
    RefusedRoute r;
    std::memcpy(r.data(), bytes.data() + at, RefusedRoute::kSize);
    out.push_back(r);
  }
  return out;
}

// The whole set is written each time, so the caller passes every record it wants to keep. An empty
// set removes the file instead of leaving one of no bytes.
void write_refused(Host& host, const std::vector<RefusedRoute>& records) {
  if (records.empty()) {
    remove_file(refused_path(host));
    return;
  }
  std::vector<uint8_t> bytes;
  for (const auto& r : records) bytes.insert(bytes.end(), r.data(), r.data() + RefusedRoute::kSize);
  replace_file(refused_path(host), bytes.data(), bytes.size());
}

// A sink that puts the network form into `bytes`.
NetSink into(std::vector<uint8_t>& bytes) {
  // The sink holds a reference, so `bytes` must outlive it; each piece is appended behind the
  // earlier ones.
  return [&bytes](const uint8_t* data, size_t n) {
    bytes.insert(bytes.end(), data, data + n);
    return 0;
  };
}

// The letters of the routed list (hop, dest) in the network form, as they would have gone out.
std::vector<uint8_t> listed_letters(Host& host, int hop, int dest) {
  std::vector<uint8_t> bytes;
  int fd = open_with_retries(routed_list_path(host, hop, dest), OpenMode::read);
  if (fd < 0) return bytes;
  send_mail_list(host, fd, into(bytes));
  close_file(fd);
  return bytes;
}

// Turns msgbuf (a letter just read) into its rejection notice, addressed to its author.
void make_notice(Host& host, const std::string& dest_name, const std::string& hop_name) {
  MessageRecord& m = host.msgbuf;
  // Copied out first, because clear_message wipes the fields the notice is made from.
  std::string author = m.author, to = m.to, origin = m.orig_id;
  clear_message(m);
  std::snprintf(m.text, sizeof m.text,
                "Your message to %s@%s was rejected because the destination is unknown to %s.",
                to.c_str(), dest_name.c_str(), hop_name.c_str());
  copy_cstr(m.to, sizeof m.to, author.c_str());
  copy_cstr(m.author, sizeof m.author, kNoticeAuthor);
  DateTime t = now();
  m.date = day_number(t.year, t.month, t.day);
  m.time = time_code(t.hour, t.minute, t.second);
}

// The notice for a local author, in the mailbox.
void tell_local_author(Host& host) {
  MessageRecord& m = host.msgbuf;
  // "sysop" is an alias, so it is replaced by the configured name before the user lookup.
  if (equal_nocase(m.to, "sysop")) copy_cstr(m.to, sizeof m.to, host.cfg.sysop().c_str());
  UserLogRecord user_log;
  int user = find_user(host, false, m.to, sizeof m.to, user_log);
  // Negative covers both no such user and an ambiguous name; the notice is then only logged, not
  // stored.
  if (user < 0) {
    netlog_event(host, as_notice(kEvText), "No local author %s for a routed letter sent back", m.to);
    return;
  }
  store_mail(host, user_log, user);
}

// The notice for an author on node `origin`, as routed mail to it by way of its next hop.
void tell_remote_author(Host& host, CurrentNode& cur, const std::string& origin) {
  std::vector<uint8_t> bytes;
  // The notice is put into bytes before the lookups, which change the current node in `cur`.
  send_net_msg(host, host.msgbuf, into(bytes));  // our id and name as its origin
  std::string reduced = normalize_id(origin);
  int hop = route_lookup(host, cur, reduced);
  int to = find_node(host, cur, origin);
  if (to == -1) {
    netlog_event(host, as_notice(kEvText), "Can't send back a routed letter to %s@%s", host.msgbuf.to,
                 origin.c_str());
    return;
  }
  // Without a route the author's node is its own next hop. With author node 7 routed by way of 3
  // the file is 003007.rtl; with no route it is 007007.rtl.
  if (hop == -1) hop = to;
  if (!append_to_transit(host, transit_path(host, hop, to), bytes)) return;
  // The lookups left another node current, so the hop is loaded before its flag is set and saved.
  // The flag is set only after the append succeeded.
  load_node(host, cur, hop);
  cur.rec.set_flags(cur.rec.flags() | kNodeRouteMail);
  save_node(host, cur, hop);
}

void send_back(Host& host, CurrentNode& cur, const std::vector<uint8_t>& letters, const std::string& dest_name,
               const std::string& hop_name) {
  std::string own = normalize_id(host.cfg.node_id());
  NetFile f;
  net_file_from_bytes(f, letters);
  while (read_net_msg(host, f, host.msgbuf)) {
    // Taken before make_notice clears msgbuf; it decides below which way the notice goes. An empty
    // origin counts as local.
    std::string origin = host.msgbuf.orig_id;
    make_notice(host, dest_name, hop_name);
    if (origin.empty() || equal_nocase(normalize_id(origin).c_str(), own.c_str())) {
      tell_local_author(host);
    } else {
      tell_remote_author(host, cur, origin);
    }
  }
  post_pending_notices(host);
}

// Every letter of the list and the transit file (hop, dest) back to its author; both files go.
void bounce(Host& host, CurrentNode& cur, int hop, int dest) {
  // Both names are copied now, since sending notices to other nodes changes `cur`.
  load_node(host, cur, dest);
  std::string dest_name = cur.rec.name();
  load_node(host, cur, hop);
  std::string hop_name = cur.rec.name();
  {
    RoomVisit mail_room(host, kMailRoom);
    std::vector<uint8_t> letters = listed_letters(host, hop, dest);
    std::vector<uint8_t> transit;
    read_whole_file(transit_path(host, hop, dest), transit);
    letters.insert(letters.end(), transit.begin(), transit.end());
    send_back(host, cur, letters, dest_name, hop_name);
  }
  // The files go only after all letters were handled, so a run that dies earlier leaves them in
  // place.
  remove_file(routed_list_path(host, hop, dest));
  remove_file(transit_path(host, hop, dest));
  netlog_event(host, as_notice(kEvText), "Routed mail for %s sent back: unknown to %s", dest_name.c_str(),
               hop_name.c_str());
  // Read again because a notice may have set this hop's flag on disk; send_route_mail later saves
  // the record held in `cur`.
  load_node(host, cur, hop);
}

uint16_t bounce_days(Host& host) {
  // A setting of 0 means the built-in number of days.
  return host.netconfig.route_bounce_days ? host.netconfig.route_bounce_days : kRouteBounceDays;
}

}  // namespace

bool refused_as_unknown(const char* reply) {
  static const char kUnknown[] = " unknown";
  size_t n = std::strlen(reply), k = sizeof kUnknown - 1;
  // The reply must end in " unknown" with something before it: "Foo (FOO1) unknown" matches,
  // "unknown" alone does not.
  return n > k && std::strcmp(reply + n - k, kUnknown) == 0;
}

// send_route_mail puts the files it had taken back in place before this call, since bounce reads
// them from there.
bool hop_refused(Host& host, CurrentNode& cur, int hop, int dest) {
  std::vector<RefusedRoute> records = read_refused(host);
  uint16_t day = today();
  RefusedRoute* r = nullptr;
  for (auto& e : records) {
    if (e.hop() == hop && e.dest() == dest) r = &e;
  }
  if (!r) {
    r = &records.emplace_back();
    r->set_hop(static_cast<uint16_t>(hop));
    r->set_dest(static_cast<uint16_t>(dest));
    r->set_first_day(day);
  }
  // With 3 bounce days and a first refusal on day 100, days 100 to 102 wait and day 103 bounces. A
  // clock set back before the first day makes nothing due.
  bool due = day >= r->first_day() && day - r->first_day() >= bounce_days(host);
  if (due) {
    *r = records.back();
    // The last record fills the gap, as order does not matter; `r` must not be used after this.
    // The record is dropped before the bounce, so a later refusal starts a new count.
    records.pop_back();
    write_refused(host, records);
    bounce(host, cur, hop, dest);
    return true;
  }
  if (r->notice_day() != day) {
    r->set_notice_day(day);
    load_node(host, cur, dest);
    std::string dest_name = cur.rec.name();
    // The hop is loaded last: its name goes into the notice and the caller expects it current.
    load_node(host, cur, hop);
    netlog_event(host, as_notice(kEvText), "Routed mail for %s refused by %s: unknown there",
                 dest_name.c_str(), cur.rec.name().c_str());
  }
  write_refused(host, records);
  return false;
}

void hop_accepted(Host& host, int hop, int dest) {
  std::vector<RefusedRoute> records = read_refused(host);
  size_t before = records.size();
  records.erase(std::remove_if(records.begin(), records.end(),
                               [&](const RefusedRoute& r) { return r.hop() == hop && r.dest() == dest; }),
                records.end());
  // This runs after each destination sent, so the file is rewritten only when a refusal was really
  // dropped. The next refusal then counts from its own day.
  if (records.size() != before) write_refused(host, records);
}

bool first_unknown_today(Host& host, const std::string& reduced) {
  constexpr size_t kIdWidth = 20, kRecord = kIdWidth + 2;
  std::string path = net_path(host, kUnknownFile);
  std::vector<uint8_t> bytes, kept;
  read_whole_file(path, bytes);
  uint16_t day = today();
  // Cut to 19 characters so that the 20-byte field keeps its closing NUL; ids alike in those 19
  // count as one.
  std::string id = reduced.substr(0, kIdWidth - 1);
  for (size_t at = 0; at + kRecord <= bytes.size(); at += kRecord) {
    // Records of other days are not copied to `kept`, and so leave the file at the next rewrite.
    if (get16(&bytes[at + kIdWidth]) != day) continue;
    kept.insert(kept.end(), bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + kRecord));
    std::string told(reinterpret_cast<const char*>(&bytes[at]), strnlen(reinterpret_cast<const char*>(&bytes[at]), kIdWidth));
    // Already told today: the file stays as it is, old records included.
    if (equal_nocase(told.c_str(), id.c_str())) return false;
  }
  uint8_t record[kRecord] = {};
  std::memcpy(record, id.data(), id.size());
  put16(record + kIdWidth, day);
  kept.insert(kept.end(), record, record + kRecord);
  replace_file(path, kept.data(), kept.size());
  return true;
}

}  // namespace kvn
