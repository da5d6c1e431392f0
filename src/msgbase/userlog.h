// The user log krvnlog.sys: one UserLogRecord (929 bytes) per user, record n at n * 929, in the
// descriptor host.files.log. A user's mail slots in it are what msg_link fills.
#pragma once

#include "common/host.h"
#include "common/records.h"

namespace kvn {

// A record that cannot be read or written crashes (0x500 / 0x502); a write is committed.
void log_read(const Host& host, UserLogRecord& buf, int n);
void log_write(const Host& host, const UserLogRecord& buf, int n);

}  // namespace kvn
