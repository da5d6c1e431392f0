// What a host directory says about its node: who it is, whether a networker runs and what it
// does, each neighbour with its flags, what waits for it and since when, its shared rooms and its
// last calls, the route table, the nodes heard of, and the net log. Read straight from the data
// files (the node and room records, the work files, netlog.sys, mailrout.sys, krvnvtx.sys), so it
// works while a networker runs and holds the table file. Nothing is ever written.
//
// `kvnhost status` prints it; `kvnhost serve` shows it as a page, JSON and metrics.
//
// Owns nothing beyond a call. read_host_status loads the table file through hostkit_view, which
// uses the table globals and the current directory for the duration: callers on several threads
// must take turns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/callstate.h"
#include "common/records.h"

namespace kvn {

// Something a neighbour will be given on its next call.
struct WaitingWork {
  enum Kind { mail, routed, transit, room, requests, sends } kind;
  std::string text;      // as kvnhost status shows it: "mail: 2 letters (0.ml)"
  std::string dest;      // routed and transit: the destination's id
  std::string room_name; // room: its name
  std::string file;      // the work file in the net directory (none for a room)
  long long count = 0;   // letters, bytes (transit), messages, requests or files
  long long since = -1;  // when the work file last changed (seconds since the epoch); -1 unknown
};
const char* waiting_kind_name(WaitingWork::Kind k);  // "mail", "routed", ... "sends"

// A room shared with a neighbour.
struct SharedRoomState {
  std::string room;
  int number = 0;
  uint32_t mark = 0;            // the newest message number already exchanged with the node
  int to_send = 0;              // this node's messages above the mark
  long long last_received = -1;  // the newest message stored from the node in it (duplicate table)
};

// One call as the net log tells it.
struct LoggedCall {
  long long start = -1;     // seconds since the epoch
  std::string when;         // "2026-12-24 14:05:09"
  bool outgoing = false;    // we called (else: a call from the node)
  std::string node;         // the name the log gives (and the id, for a call from the node)
  std::string outcome;      // "ok", "failed", "in progress"
  std::string reason;       // for a failed call: the event that ended it
};

struct Neighbour {
  size_t index = 0;  // in the node table; names the work files
  std::string id, name;
  std::string dial;  // the dial command
  uint16_t flags = 0;
  uint16_t last_call_day = 0;  // 0: never
  std::vector<WaitingWork> waiting;
  std::vector<SharedRoomState> rooms;
  std::vector<LoggedCall> calls;  // newest first
  long long last_good_call = -1;  // from the net log; -1 none there
  // How the last call ended and why, as the networker keeps it (net/callstate.txt); its outcome
  // is empty when the file has none for the node.
  NeighbourOutcome last_outcome;
  // What the calls with the node moved, running totals the networker keeps in the same file;
  // zero when it has none.
  NeighbourTotals moved;
};

struct LogLine {
  unsigned slot = 0;
  NetLogRecord record;
};

struct RouteEntry {
  std::string dest, hop;  // ids as stored (letters and digits)
};

// A call in progress on one of a hub's lines (numbered from 1); id and name empty while the
// caller has not said who it is.
struct LineInCall {
  int line = 0;
  std::string id, name;
};

struct HostStatus {
  std::string dir, net_dir;
  bool table = false;              // krvntabl.sys is there (no networker holds it)
  bool id_from_copy = false;       // id and name from the copy the networker keeps meanwhile
  std::string id, name;            // empty when neither file can be read
  bool networker_running = false;  // it holds the net log's write lock
  std::string activity;            // "not running", "waiting for calls", "in a call with X"
  std::string activity_since;      // when the networker said so (its call state file), or empty
  std::vector<LineInCall> lines_in_call;  // a networker of several lines: each line in use
  std::vector<Neighbour> neighbours;
  std::vector<RouteEntry> routes;    // mailrout.sys, in file order
  std::vector<std::string> heard_of; // origins in the duplicate table, each once, in file order
  std::string log_path;
  bool log_found = false;
  unsigned log_slots = 0;
  std::vector<LogLine> log;  // the ring's records, oldest first, empty slots left out
};

// Throws HostKitError when `dir` is not a host directory. `net_dir` overrides the net directory
// (needed when the table file that names it is absent and it is not net/).
HostStatus read_host_status(const std::string& dir, const std::string& net_dir = "");

// The net log read alone (the live feed reads it more often than the rest).
void read_host_log(HostStatus& s);

// The calls the log holds, oldest first.
std::vector<LoggedCall> calls_in_log(const std::vector<LogLine>& log);

// A record's date and time: seconds since the epoch (local time), and "2026-12-24 14:05:09".
long long log_time(const NetLogRecord& r);
std::string log_iso_time(const NetLogRecord& r);

}  // namespace kvn
