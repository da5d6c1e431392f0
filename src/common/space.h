// The disk's last space: what a receipt may still write so that the reserve (#space-reserve of
// netconfg.inp) stays free for what the networker must write back at exit, the table file and
// the duplicate table in the host directory.
//
// Owns: nothing.
#pragma once

#include <cstdint>
#include <string>

namespace kvn {

struct Host;

// Bytes a receipt into the file `path` may write before the free space of its disk, or of the
// host directory's, falls to the reserve: 0 when it is there already; UINT64_MAX when neither
// free space can be told.
uint64_t receipt_allowance(Host& host, const std::string& path);

// Free kilobytes as receipt_allowance measures them (the lower of the two disks), for the texts
// that report a refusal; -1 when unknown.
long long free_kilobytes(const std::string& path);

}  // namespace kvn
