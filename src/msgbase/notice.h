// Aide-room notices: a text stored as a message of the networker in room 2 (the Aide room).
//
// Owns: nothing of its own; the notices waiting for the message record are the Host's.
#pragma once

#include <string>

#include "common/host.h"

namespace kvn {

constexpr int AIDE = 2;
constexpr const char* kNoticeAuthor = "KVNe KVNnetworker";

// Stores `text` as the message record's text and posts it to the Aide room, then returns to the
// room that was current. While a message is being stored, or the message files are not open, the
// notice waits in a queue instead (post_pending_notices).
void aide_notice(Host& host, const std::string& text);
// Queues a notice to be posted once the caller is done with the message record.
void defer_notice(Host& host, const std::string& text);
// Posts the waiting notices through the net log's notice sink (common/netlog.h), where the
// networker's start-up has installed aide_notice. Callers that store messages call it when they
// are done with the record; read_net_msg calls it before it overwrites the record, and the
// networker's normal exit calls it before it closes the files.
void post_pending_notices(Host& host);
size_t pending_notices(const Host& host);
void notice_reset(Host& host);

}  // namespace kvn
