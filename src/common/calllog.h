// Entries in the host's call log, calllog.sys (host.files.calllog, open when cfg enables it):
//   offset 0          index (16) of the slot the next entry goes to
//   offset 2          four bytes the networker leaves alone
//   offset 6 + 28 i   entry i (CallLogEntry), i = 0 .. cfg call-log slots - 1
// The host writes the same file while it runs; every update is one read-modify-write of the index
// and an entry under a byte-range lock.
#pragma once

#include <string>

namespace kvn {

struct Host;

enum CallLogKind {
  kCallFrom = 14,   // a node called us and identified itself: entry code 22, its call label
  kCallEnded = 15,  // a network call ended, either side: entry code 24, no text
  kCallTo = 16,     // a call we placed is established: entry code 23, the node's name
};

// Does nothing when the call log is disabled. A short write crashes with 0x400, a kind other than
// the three above with 0x402 (nothing is written then).
void calllog_event(Host& host, int kind, const std::string& text);

}  // namespace kvn
