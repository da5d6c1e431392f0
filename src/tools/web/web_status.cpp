// The JSON, map and metrics views of a host's status for kvnhost serve.
#include "tools/web/web_status.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>

#include "common/events.h"
#include "common/netlog.h"
#include "tools/kvnhost.h"

namespace kvn {
namespace {

using nlohmann::json;

// Host texts pass through here before they enter a JSON value, since nlohmann's dump() by default
// throws on a string that is not valid UTF-8.
std::string u8(const std::string& s) { return latin1_to_utf8(s); }

// Reduces an id to lower-case letters and digits, so that spellings differing in case or
// punctuation meet in one node of the map: "Ab-12" and "AB12" both give "ab12". An id without a
// letter or digit gives "", which network_map takes as no node.
std::string key_of(const std::string& id) {
  std::string out;
  // The unsigned type matters: isalnum() and tolower() are undefined for the negative values a
  // plain char may hold.
  for (unsigned char c : id) {
    if (std::isalnum(c)) out += static_cast<char>(std::tolower(c));
  }
  return out;
}

// Gives local time, not UTC. A negative epoch means the time is unknown and yields ""; status_json
// tests for that itself where it wants null instead.
std::string iso(long long epoch) {
  if (epoch < 0) return "";
  time_t t = static_cast<time_t>(epoch);
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}


json event_json(uint64_t seq, const NetLogRecord& r) {
  return json{{"seq", seq},
              {"when", log_iso_time(r)},
              {"type", r.type()},
              {"event", u8(event_text[r.type()])},
              {"text", u8(log_record_text(r))}};
}

// A neighbour is stale when its last good call (from the net log, else the node record's last
// call day) is older than `stale_after`.
bool is_stale(const Neighbour& n, long long now, long long stale_after) {
  long long last = n.last_good_call;
  // Without a good call in the log the node record's day is all there is. Taking its last second
  // keeps the neighbour fresh as long as the day allows: with a limit of 24 hours, a call day of
  // the 1st turns stale as the 3rd begins.
  if (last < 0 && n.last_call_day != 0) {
    NetLogRecord r;
    r.set_date(n.last_call_day);
    r.set_time(0);
    last = log_time(r) + 86399;  // some time that day
  }
  // A neighbour with neither time is stale. An age of exactly `stale_after` is still fresh, and so
  // is a call stamped later than `now`, whose age is negative.
  return last < 0 || now - last > stale_after;
}

// In seconds. status_json uses it for both the neighbour list and the map, so the two agree on who
// is stale.
constexpr long long kStaleAfter = 24 * 3600;

// Prometheus label value: backslash, double quote and line feed escaped.
std::string label(const std::string& v) {
  // Escaping after the conversion is sound because the UTF-8 bytes of a non-ASCII character are
  // all 80h or above and cannot match the three characters tested.
  std::string out;
  for (char c : u8(v)) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Collects the exposition text in call order. family() has to come before the samples of its name,
// and those must follow without another family between them, as the format keeps a metric's lines
// together.
struct Metrics {
  std::string text;
  void family(const char* name, const char* type, const char* help) {
    text += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  void sample(const std::string& name, const std::string& labels, double value) {
    char v[64];
    // Whole values print without a fraction or exponent; others get 17 significant digits, enough
    // to read back the same double.
    if (value == static_cast<double>(static_cast<long long>(value))) {
      std::snprintf(v, sizeof v, "%lld", static_cast<long long>(value));
    } else {
      std::snprintf(v, sizeof v, "%.17g", value);
    }
    text += name + (labels.empty() ? "" : "{" + labels + "}") + " " + v + "\n";
  }
};

}  // namespace

std::string latin1_to_utf8(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // The top two bits go into the lead byte and the low six into the second: E9h becomes C3h
      // A9h. Two bytes are enough for each value up to FFh.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Brings the feed in line with a new status: unchanged slots keep their number, new or changed
// ones get the next, and slots no longer listed go. after() and last() show the state of the
// latest update.
void LogFeed::update(const HostStatus& s) {
  // With another slot count a slot number no longer points at the same place in the ring, so
  // everything is numbered afresh. next_ runs on, so a page holding an earlier number gets all the
  // records again rather than missing some.
  if (s.log_slots != slots_) {
    by_slot_.clear();
    slots_ = s.log_slots;
  }
  std::set<unsigned> present;
  for (const LogLine& line : s.log) {
    present.insert(line.slot);
    auto it = by_slot_.find(line.slot);
    if (it != by_slot_.end() && it->second.record.b == line.record.b) continue;
    // Numbers are given in the order s.log lists the lines, so the age order after() promises
    // rests on that list running from oldest to newest.
    by_slot_[line.slot] = Entry{next_++, line.record};
  }
  for (auto it = by_slot_.begin(); it != by_slot_.end();) {
    // erase() hands back the next valid iterator; stepping on from the erased one would be
    // undefined.
    it = present.count(it->first) ? std::next(it) : by_slot_.erase(it);
  }
}

std::vector<LogFeed::Entry> LogFeed::after(uint64_t seq) const {
  std::vector<Entry> out;
  for (const auto& [slot, e] : by_slot_) {
    if (e.seq > seq) out.push_back(e);
  }
  // The map runs by slot, and in a ring the newest record may sit in a lower slot than older ones,
  // so the age order has to come from the numbers.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.seq < b.seq; });
  return out;
}

// Nodes are added in order of how much is known about them: self, neighbours, route hops and
// destinations, then ids merely heard of. The first entry for a key fixes its name, kind and
// staleness, so changing the order changes what a node is shown as.
json network_map(const HostStatus& s, long long now, long long stale_after) {
  json nodes = json::array();
  json links = json::array();
  std::set<std::string> known;
  auto add_node = [&](const std::string& id, const std::string& name, const char* kind, bool stale) {
    std::string key = key_of(id);
    // insert() both tests and records the key, so a repeated id adds no second node.
    if (key.empty() || !known.insert(key).second) return;
    nodes.push_back({{"key", key}, {"id", u8(id)}, {"name", u8(name)}, {"kind", kind}, {"stale", stale}});
  };
  std::string self = key_of(s.id);
  add_node(s.id.empty() ? "this node" : s.id, s.name, "self", false);
  // An empty id was added above as "this node"; its key "thisnode" is needed here too, so that the
  // links start at that node.
  if (self.empty()) self = key_of("this node");
  std::map<std::string, bool> hop_stale;
  for (const Neighbour& n : s.neighbours) {
    bool stale = is_stale(n, now, stale_after);
    add_node(n.id, n.name, "neighbour", stale);
    // A neighbour entry that has no key, or that names this node itself, gets no link.
    if (key_of(n.id).empty() || key_of(n.id) == self) continue;
    hop_stale[key_of(n.id)] = stale;
    links.push_back({{"from", self}, {"to", key_of(n.id)}, {"kind", "direct"}, {"stale", stale}});
  }
  for (const RouteEntry& r : s.routes) {
    std::string hop = key_of(r.hop), dest = key_of(r.dest);
    // A route whose next hop is its destination is no path behind another node, and one leading
    // back to this node would only draw a loop.
    if (hop.empty() || dest.empty() || dest == self || hop == dest) continue;
    // A route is as stale as its hop, and a hop that is not a neighbour counts as stale. count()
    // goes first because operator[] would insert the missing hop as fresh.
    bool stale = !hop_stale.count(hop) || hop_stale[hop];
    // A hop that no earlier entry named gets its own node and a stale direct link, so that the
    // route does not hang in the air. Later routes through it then find it known.
    if (!known.count(hop)) {
      add_node(r.hop, "", "routed", true);
      links.push_back({{"from", self}, {"to", hop}, {"kind", "direct"}, {"stale", true}});
      hop_stale[hop] = true;
    }
    add_node(r.dest, "", "routed", stale);
    // The link is added even when the destination already has a node: a node reached through two
    // hops shows once, with two links.
    links.push_back({{"from", hop}, {"to", dest}, {"kind", "route"}, {"stale", stale}});
  }
  for (const std::string& id : s.heard_of) add_node(id, "", "heard", false);
  return json{{"nodes", nodes}, {"links", links}};
}

json status_json(const HostStatus& s, const LogFeed& feed, long long now) {
  json neighbours = json::array();
  for (const Neighbour& n : s.neighbours) {
    json waiting = json::array();
    for (const WaitingWork& w : n.waiting) {
      json item{{"kind", waiting_kind_name(w.kind)}, {"count", w.count}, {"text", u8(w.text)}};
      if (!w.dest.empty()) item["dest"] = u8(w.dest);
      if (!w.room_name.empty()) item["room"] = u8(w.room_name);
      if (!w.file.empty()) item["file"] = u8(w.file);
      item["since"] = w.since < 0 ? json(nullptr) : json(iso(w.since));
      waiting.push_back(item);
    }
    json rooms = json::array();
    for (const SharedRoomState& r : n.rooms) {
      rooms.push_back({{"room", u8(r.room)},
                       {"number", r.number},
                       {"mark", r.mark},
                       {"to_send", r.to_send},
                       {"last_received", r.last_received < 0 ? json(nullptr) : json(iso(r.last_received))}});
    }
    json calls = json::array();
    for (const LoggedCall& c : n.calls) {
      if (calls.size() >= 10) break;
      calls.push_back({{"when", c.when},
                       {"direction", c.outgoing ? "out" : "in"},
                       {"outcome", c.outcome},
                       {"reason", u8(c.reason)}});
    }
    neighbours.push_back({{"index", n.index},
                          {"id", u8(n.id)},
                          {"name", u8(n.name)},
                          {"flags", node_flag_list(n.flags)},
                          {"last_call_day", n.last_call_day ? json(log_iso_time([&] {
                             NetLogRecord r;
                             r.set_date(n.last_call_day);
                             return r;
                           }()).substr(0, 10))
                                                           : json(nullptr)},
                          {"last_good_call", n.last_good_call < 0 ? json(nullptr) : json(iso(n.last_good_call))},
                          {"seconds_since_good_call",
                           n.last_good_call < 0 ? json(nullptr) : json(now - n.last_good_call)},
                          {"stale", is_stale(n, now, kStaleAfter)},
                          {"calls", calls},
                          {"moved", {{"bytes", {{"sent", n.moved.bytes_sent}, {"received", n.moved.bytes_received}}},
                                     {"letters", {{"sent", n.moved.letters_sent}, {"received", n.moved.letters_received}}},
                                     {"room_messages", {{"sent", n.moved.room_sent}, {"received", n.moved.room_received}}}}},
                          {"waiting", waiting},
                          {"rooms", rooms}});
  }
  json routes = json::array();
  for (const RouteEntry& r : s.routes) routes.push_back({{"dest", u8(r.dest)}, {"hop", u8(r.hop)}});
  json heard = json::array();
  for (const std::string& id : s.heard_of) heard.push_back(u8(id));
  json log = log_json(feed, 0);
  json lines = json::array();
  for (const LineInCall& c : s.lines_in_call) lines.push_back({{"line", c.line}, {"id", u8(c.id)}, {"name", u8(c.name)}});
  return json{{"node", {{"id", u8(s.id)}, {"name", u8(s.name)}, {"id_from_copy", s.id_from_copy}}},
              {"networker", {{"running", s.networker_running}, {"activity", u8(s.activity)},
                             {"table_file", s.table}, {"lines", lines}}},
              {"now", iso(now)},
              {"net_dir", u8(s.net_dir)},
              {"neighbours", neighbours},
              {"routes", routes},
              {"heard_of", heard},
              {"map", network_map(s, now, kStaleAfter)},
              {"log", log["events"]},
              {"log_last", log["last"]}};
}

json log_json(const LogFeed& feed, uint64_t seq) {
  json events = json::array();
  std::vector<LogFeed::Entry> entries = feed.after(seq);
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) events.push_back(event_json(it->seq, it->record));
  // "last" comes from the feed, not from the events, so it is right even when nothing is newer
  // than `seq`.
  return json{{"last", feed.last()}, {"events", events}};
}

std::string metrics_text(const HostStatus& s, long long now) {
  Metrics m;
  m.family("kvn_networker_running", "gauge", "1 while a networker holds the net log");
  m.sample("kvn_networker_running", "", s.networker_running ? 1 : 0);

  std::vector<LoggedCall> calls = calls_in_log(s.log);
  // The outcomes start at 0 so that their series exist before the first such call; a series that
  // appears late hides its first rise from a monitoring system. Reasons have no fixed list and
  // show only while the log holds them.
  std::map<std::string, int> by_outcome{{"ok", 0}, {"failed", 0}, {"in progress", 0}};
  std::map<std::string, int> by_reason;
  for (const LoggedCall& c : calls) {
    ++by_outcome[c.outcome];
    if (c.outcome == "failed") ++by_reason[c.reason];
  }
  m.family("kvn_calls", "gauge", "Calls the net log holds, by outcome");
  for (const auto& [outcome, n] : by_outcome) m.sample("kvn_calls", "outcome=\"" + label(outcome) + "\"", n);
  m.family("kvn_failed_calls", "gauge", "Failed calls the net log holds, by reason");
  for (const auto& [reason, n] : by_reason) m.sample("kvn_failed_calls", "reason=\"" + label(reason) + "\"", n);

  std::map<int, int> events;
  for (const LogLine& l : s.log) ++events[l.record.type()];
  m.family("kvn_netlog_events", "gauge", "Records the net log holds, by event number");
  for (const auto& [type, n] : events) {
    m.sample("kvn_netlog_events",
             "event=\"" + std::to_string(type) + "\",text=\"" + label(event_text[type]) + "\"", n);
  }

  // What moved, as far as the net log tells it: one record per transfer that ended well.
  struct Moved {
    int type;
    const char* what;
    const char* direction;
  } moved[] = {{kEvMailSent, "mail", "sent"},          {kEvMailReceived, "mail", "received"},
               {kEvRouteMailDone, "routed mail", "sent"}, {kEvRoomSendDone, "room", "sent"},
               {kEvRoomRcvDone, "room", "received"},   {kEvSendDone, "file", "sent"},
               {kEvFileReceived, "file", "received"}};
  m.family("kvn_transfers", "gauge", "Transfers that ended well in the calls the net log holds");
  // events[] yields 0 for a type the log lacks, so each row gets a sample. It also inserts that
  // type, which is why this loop comes after the one that prints kvn_netlog_events.
  for (const Moved& t : moved) {
    m.sample("kvn_transfers",
             std::string("what=\"") + t.what + "\",direction=\"" + t.direction + "\"", events[t.type]);
  }

  m.family("kvn_waiting", "gauge",
           "Work waiting for a neighbour: letters, bytes (transit), messages, requests or files");
  // The ages are found in the same pass as the counts but belong to another family, so their lines
  // wait here until that family's header is written.
  std::string oldest;
  for (const Neighbour& n : s.neighbours) {
    std::map<std::string, long long> count, since;
    for (const char* k : {"mail", "routed", "transit", "room", "requests", "sends"}) count[k] = 0;
    for (const WaitingWork& w : n.waiting) {
      std::string k = waiting_kind_name(w.kind);
      count[k] += w.count;
      // Keeps the earliest known time of a kind: 500, -1 and 300 leave 300, which at `now` 1000
      // reads as 700 seconds. A kind without a known time gets no age line.
      if (w.since >= 0 && (!since.count(k) || w.since < since[k])) since[k] = w.since;
    }
    for (const auto& [k, c] : count) {
      m.sample("kvn_waiting", "node=\"" + label(n.id) + "\",kind=\"" + k + "\"", static_cast<double>(c));
    }
    for (const auto& [k, t] : since) {
      // An age is held at 0 when the clock stands before the file's time.
      oldest += "kvn_waiting_oldest_seconds{node=\"" + label(n.id) + "\",kind=\"" + k + "\"} " +
                std::to_string(std::max(0LL, now - t)) + "\n";
    }
  }
  m.family("kvn_waiting_oldest_seconds", "gauge", "Age of the oldest waiting work file of a kind");
  m.text += oldest;

  m.family("kvn_neighbour_seconds_since_good_call", "gauge",
           "Seconds since the last call with the neighbour that ended well (+Inf: none in the net log)");
  for (const Neighbour& n : s.neighbours) {
    std::string labels = "node=\"" + label(n.id) + "\",name=\"" + label(n.name) + "\"";
    // +Inf is written directly, because sample() converts its value to an integer first and
    // infinity has none.
    if (n.last_good_call < 0) {
      m.text += "kvn_neighbour_seconds_since_good_call{" + labels + "} +Inf\n";
    } else {
      m.sample("kvn_neighbour_seconds_since_good_call", labels,
               static_cast<double>(std::max(0LL, now - n.last_good_call)));
    }
  }
  // Running totals the networker keeps across its runs: counters, as a monitoring system's rate()
  // wants them.
  m.family("kvn_bytes_total", "counter", "Data bytes the block transfers of calls with the neighbour moved");
  for (const Neighbour& n : s.neighbours) {
    // The direction's quote is left open here; "sent" and "received" below each close it.
    std::string node = "node=\"" + label(n.id) + "\",direction=\"";
    m.sample("kvn_bytes_total", node + "sent\"", static_cast<double>(n.moved.bytes_sent));
    m.sample("kvn_bytes_total", node + "received\"", static_cast<double>(n.moved.bytes_received));
  }
  m.family("kvn_messages_total", "counter",
           "Private letters and room messages the calls with the neighbour moved");
  for (const Neighbour& n : s.neighbours) {
    struct {
      const char* kind;
      const char* direction;
      uint64_t count;
    } rows[] = {{"letter", "sent", n.moved.letters_sent}, {"letter", "received", n.moved.letters_received},
                {"room", "sent", n.moved.room_sent},      {"room", "received", n.moved.room_received}};
    for (const auto& r : rows) {
      m.sample("kvn_messages_total",
               "node=\"" + label(n.id) + "\",kind=\"" + r.kind + "\",direction=\"" + r.direction + "\"",
               static_cast<double>(r.count));
    }
  }
  m.family("kvn_neighbour_calls", "gauge", "Calls with the neighbour the net log holds, by outcome");
  for (const Neighbour& n : s.neighbours) {
    // Only these two outcomes are always present; another, such as "in progress", appears when a
    // call has it.
    std::map<std::string, int> c{{"ok", 0}, {"failed", 0}};
    for (const LoggedCall& call : n.calls) ++c[call.outcome];
    for (const auto& [outcome, k] : c) {
      m.sample("kvn_neighbour_calls", "node=\"" + label(n.id) + "\",outcome=\"" + label(outcome) + "\"", k);
    }
  }
  return m.text;
}

}  // namespace kvn
