// Reading and writing user log records.
#include "common/host.h"
#include "msgbase/userlog.h"

#include "common/hostfiles.h"
#include "platform/platform.h"

namespace kvn {

// Moves one whole record between memory and its slot in the user log, found by multiplying the
// record number by the record size.
void log_read(const Host& host, UserLogRecord& buf, int n) {
  if (n < 0 || !read_exact_at(host.files.log, static_cast<uint64_t>(n) * UserLogRecord::kSize,
                              buf.data(), UserLogRecord::kSize)) {
    crash(0x500);
  }
}

void log_write(const Host& host, const UserLogRecord& buf, int n) {
  // The sign is tested before the cast, which would turn -1 into a huge offset.
  if (n < 0 || !write_exact_at(host.files.log, static_cast<uint64_t>(n) * UserLogRecord::kSize,
                               buf.data(), UserLogRecord::kSize)) {
    crash(0x502);
  }
  commit_file(host.files.log);
}

}  // namespace kvn
