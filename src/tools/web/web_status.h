// kvnhost serve's views of a HostStatus: the JSON of /api/status and /api/log, the network map,
// the Prometheus text of /metrics, and the net log feed that numbers the records as they appear.
//
// Texts from the host files (names, ids, log texts) are bytes in the host's character set; JSON
// and the metrics carry them as UTF-8, each byte from 80h up taken as Latin-1.
//
// Owns nothing beyond a call; a LogFeed holds the records it has numbered.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/host_status.h"

namespace kvn {

std::string latin1_to_utf8(const std::string& bytes);

// Numbers each net log record the first time it is seen in its slot, so that a page can ask for
// the records after the last one it has. A slot whose bytes change holds a new record.
class LogFeed {
 public:
  struct Entry {
    uint64_t seq = 0;
    NetLogRecord record;
  };
  void update(const HostStatus& s);
  // The records numbered above `seq` that the ring still holds, oldest first.
  std::vector<Entry> after(uint64_t seq) const;
  uint64_t last() const { return next_ - 1; }

 private:
  std::map<unsigned, Entry> by_slot_;
  unsigned slots_ = 0;
  uint64_t next_ = 1;
};

// The map: this node, its neighbours, the destinations of the route table behind their next
// hops, and the other nodes heard of (origins in the duplicate table), with the links known.
// A neighbour's link is stale when no good call is known from the last `stale_after` seconds.
nlohmann::json network_map(const HostStatus& s, long long now, long long stale_after);

// The document of /api/status (docs/sysop-guide.md describes it).
nlohmann::json status_json(const HostStatus& s, const LogFeed& feed, long long now);
// Records of the feed after `seq`, newest first: {"last": N, "events": [...]}.
nlohmann::json log_json(const LogFeed& feed, uint64_t seq);

// /metrics in Prometheus's text format 0.0.4.
std::string metrics_text(const HostStatus& s, long long now);

}  // namespace kvn
