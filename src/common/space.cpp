// Free space against the reserve.
#include "common/space.h"

#include <algorithm>

#include "common/netconfig.h"
#include "platform/platform.h"

namespace kvn {

namespace {

std::string directory_of(const std::string& path) {
  size_t cut = path.find_last_of('/');
  if (cut == std::string::npos) return ".";
  return cut == 0 ? "/" : path.substr(0, cut);
}

// The lower free space of the file's disk and the host directory's; -1 when neither is known.
long long lowest_free(const std::string& path) {
  long long here = free_space(directory_of(path)), host = free_space(".");
  if (here < 0) return host;
  if (host < 0) return here;
  return std::min(here, host);
}

}  // namespace

uint64_t receipt_allowance(Host& host, const std::string& path) {
  long long free = lowest_free(path);
  if (free < 0) return UINT64_MAX;
  uint64_t reserve = configured_bytes(host, SizeSetting::space_reserve);
  uint64_t have = static_cast<uint64_t>(free);
  return have > reserve ? have - reserve : 0;
}

long long free_kilobytes(const std::string& path) {
  long long free = lowest_free(path);
  return free < 0 ? -1 : free / 1024;
}

}  // namespace kvn
