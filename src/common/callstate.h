// The call state file, callstate.txt in the net directory: what the running networker does now and
// how the last call with each neighbour ended, with its reason, for the sysop's tools (kvnhost
// status, the web page). The networker is its only writer (with several lines each line's process
// too, every write merged into the file's: merge_call_state); the host BBS never reads it. The file
// describes its own format in its header:
//
//   # KVNnetworker call state (callstate.txt), format 1.
//   # Written by the networker only, each time through a new name and a rename.
//   # Lines of fields separated by one tab; lines starting with '#' are comments.
//   #   networker PID STARTED               the networker that runs now; absent when none runs
//   #   now WHEN TEXT                       what it does: "waiting for calls", "calling Bravo",
//   #                                       "receiving mail from Bravo 40 %"; absent when none runs
//   #   node ID NAME WHEN DIRECTION OUTCOME REASON
//   #        the last call with one neighbour: DIRECTION "to" (this node called) or "from" (it
//   #        called here); OUTCOME one word: completed, carrier-lost, no-dialtone, no-carrier, busy,
//   #        not-stable, refused; REASON the words of the reason, possibly empty
//   #   moved ID BYTES-SENT BYTES-RECEIVED LETTERS-SENT LETTERS-RECEIVED ROOM-SENT ROOM-RECEIVED
//   #        running totals of what the calls with one neighbour moved: block-transfer data bytes,
//   #        private letters and room messages; decimal numbers
//   # WHEN and STARTED are local times "2026-12-24 14:05:09". Fields hold no tabs or line ends.
//
// Owns: nothing. The call reporter, through which the layers below the networker say what a call
// does, is the Host's (Host::reporter: the networker's run installs one, kvnxfer its progress line;
// none by default), so two hosts in one process report their calls each to its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvn {

struct Host;

constexpr const char* kCallStateFile = "callstate.txt";

struct NeighbourOutcome {
  std::string id, name;
  std::string when;       // "2026-12-24 14:05:09"
  std::string direction;  // "to" or "from"
  std::string outcome;    // one word
  std::string reason;
};

// Running totals of what the calls with one neighbour moved; they survive the networker's runs.
struct NeighbourTotals {
  std::string id;
  uint64_t bytes_sent = 0, bytes_received = 0;
  uint64_t letters_sent = 0, letters_received = 0;
  uint64_t room_sent = 0, room_received = 0;
};

struct CallState {
  long pid = 0;           // 0: no networker runs (or none wrote the file)
  std::string started;
  std::string now_when, now;
  std::vector<NeighbourOutcome> nodes;
  std::vector<NeighbourTotals> totals;

  // The entry of a neighbour by its id (inserted when new).
  NeighbourOutcome& node(const std::string& id);
  NeighbourTotals& totals_of(const std::string& id);
};

// The file's text, and back. Unknown lines are skipped, so a newer writer's lines do not break an
// older reader.
std::string format_call_state(const CallState& s);
CallState parse_call_state(const std::string& text);
// Reads a call state file; an absent or unreadable file gives an empty state.
CallState read_call_state(const std::string& path);
// 0, or the errno of a failed write (the old file then stays).
int write_call_state(const std::string& path, const CallState& s);
// For several writers (a hub's lines, a process each, and the networker): what one writer changed
// since its last write goes into what the file holds now, under byte kLinesStateByte of the lock
// file `lock_fd`, so that no writer loses another's. `mine` gives the networker's line; `changes`
// its "now" if it said a new one (the latest writer's shows), the outcomes set since the last write (each replaces the file's
// entry of its node) and what was moved since (added to the file's totals). On success `mine`
// becomes the file's new state; on a failed write (its errno returned) `mine` keeps its own and the
// caller keeps `changes` for the next write.
int merge_call_state(const std::string& path, int lock_fd, CallState& mine, const CallState& changes);
// Adds `delta`'s counts to `t`.
void add_totals(NeighbourTotals& t, const NeighbourTotals& delta);

// "2026-12-24 14:05:09" for now, in local time.
std::string local_time_text();

// The progress of one block transfer.
struct TransferProgress {
  bool sending = false;
  uint64_t bytes = 0;  // moved so far
  uint64_t total = 0;  // the whole, 0 when not known
  uint32_t tenths = 0; // since the transfer started
  std::string name;    // the file's own name, when the transfer moves a file
};
// "409600 of 1024000 bytes (40 %), 2400 bytes/s" or, without a known total, "409600 bytes, 2400
// bytes/s".
std::string progress_text(const TransferProgress& p);

// What a call moved besides bytes: letters and room messages, counted where they are sent (a
// transfer that ended well) and received (read from the batch or room file the peer sent).
enum class Moved { letters, room_messages };

// What the layers beneath the networker report; what a reporter does not override it ignores.
class CallReporter {
 public:
  virtual ~CallReporter() = default;
  virtual void event(int /*type*/, const std::string& /*text*/) {}  // every net log event
  // The id of the node about to be called, told just before the call's Calling event.
  virtual void calling(const std::string& /*id*/) {}
  virtual void progress(const TransferProgress& /*p*/) {}  // a block transfer advanced
  // `bytes` more data bytes (never 0) went out (sending) or came in through a block transfer.
  virtual void bytes(bool /*sending*/, uint64_t /*bytes*/) {}
  virtual void moved(Moved /*what*/, bool /*sending*/, uint64_t /*count*/) {}
};
// Each tells host's reporter, if it has one; bytes and moved only counts above 0.
void report_event(Host& host, int type, const std::string& text);
void report_calling(Host& host, const std::string& id);
void report_progress(Host& host, const TransferProgress& p);
void report_bytes(Host& host, bool sending, uint64_t bytes);
void report_moved(Host& host, Moved what, bool sending, uint64_t count);

}  // namespace kvn
