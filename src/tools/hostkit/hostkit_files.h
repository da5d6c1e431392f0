// The host kit's file work for a node: requests for files of the node's download rooms and files to
// send to it, queued in the node's lists of the net directory (N.rfl, N.sfl) as the host queues
// them, with the node's file_requests or files_to_send flag set.
#pragma once

#include <string>

namespace kvn {

// Appends one request record and sets file_requests. room and pattern at most 19 characters,
// directory (where the files are to go; empty: the networker's current directory) at most 83.
void hostkit_request(const std::string& dir, const std::string& node_id, const std::string& room,
                     const std::string& pattern, const std::string& directory);

// Appends one send record (a path of at most 63 characters) and sets files_to_send.
void hostkit_send_file(const std::string& dir, const std::string& node_id, const std::string& path);

}  // namespace kvn
