// What became of a transfer, or of a command and its reply: one result for the line and the
// transfers, so a caller can tell a time-out from a lost carrier without asking the line
// afterwards. It tests true for ok alone, as the 1 and 0 it replaces did.
//
// Owns: nothing.
#pragma once

#include <cstdint>

namespace kvn {

enum class LineStatus : uint8_t {
  ok,
  timed_out,        // the other side went quiet (no invitation, no block, no answer)
  carrier_lost,
  cancelled,        // the other side sent CAN
  too_many_errors,  // ten bad blocks, ten sendings unanswered, ten stray bytes before the start
  refused,          // a block or command this side (or the peer's reply) would not take
  local_error,      // a file here could not be read or written
};

struct LineResult {
  LineStatus status = LineStatus::ok;
  const char* reason = "";  // a fixed text saying what happened ("Didn't Sync", "No carrier", ...)

  static LineResult failure(LineStatus s, const char* why) { return LineResult{s, why}; }
  bool ok() const { return status == LineStatus::ok; }
  operator bool() const { return ok(); }  // NOLINT: callers test it as they tested 1 and 0
};

// Where a failure on the line showed: a block receive, the start or the end of a send, the receive
// of a command or reply (the exchange), or a service's receive once the service logged what it was.
enum class LineStage : uint8_t { receive, send_start, send_end, command, service };
// What the owner of the line does about a failure, told at the moment it showed, so that what
// follows keeps its place among the call's events (the networker's protocol logs a failed send and
// hangs the line up). Null: nothing; the result alone says what happened.
struct Transfer;
using LineFailed = void (*)(Transfer& t, LineStage stage, const LineResult& why);

// The status as a word, for traces and test messages ("timed out", "carrier lost", ...).
const char* line_status_text(LineStatus s);

}  // namespace kvn
