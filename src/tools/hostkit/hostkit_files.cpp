// Queuing file requests and file sends for a node.
#include "tools/hostkit/hostkit_files.h"

#include <cerrno>
#include <cstring>

#include "common/lists.h"
#include "common/tables.h"
#include "files/files.h"
#include "platform/platform.h"
#include "tools/hostkit/hostkit.h"

namespace kvn {

namespace {

// The lookup opens a view of its own, so queue calls this before it opens one for the list.
int node_or_throw(const std::string& dir, const std::string& node_id) {
  int index = hostkit_find_node(dir, node_id);
  if (index < 0) throw HostKitError("no node " + node_id);
  return index;
}

// Under the list's lock, as the networker rewrites the list under it at the end of a call.
void append(const std::string& path, const uint8_t* data, size_t n) {
  bool opened = false;
  int err = append_to_list(path, data, n, &opened);
  if (!opened) throw HostKitError("cannot open " + path + ": " + std::strerror(err));
  if (err) throw HostKitError("cannot write " + path);
}

// The record goes into the node's list, then the flag tells the networker it is there.
template <typename Rec>
void queue(const std::string& dir, const std::string& node_id, const Rec& r,
           std::string (*list_path)(Host&, int), uint16_t flag) {
  int index = node_or_throw(dir, node_id);
  // If this throws, the flag below is not set, so it does not announce a record that was not
  // written.
  hostkit_view(dir, [&] { append(list_path(default_host(), index), r.data(), Rec::kSize); });
  NodeChange change;
  // Every other field of the change stays unset, so hostkit_set_node leaves the rest of the node
  // alone.
  change.set_flags = flag;
  hostkit_set_node(dir, node_id, change);
}

}  // namespace

void hostkit_request(const std::string& dir, const std::string& node_id, const std::string& room,
                     const std::string& pattern, const std::string& directory) {
  // The directory may be empty, but the room and the pattern may not.
  if (room.empty()) throw HostKitError("the room name must not be empty");
  if (pattern.empty()) throw HostKitError("the pattern must not be empty");
  hostkit_check_length("room name", room, FileRequestRecord::kRoomWidth);
  hostkit_check_length("pattern", pattern, FileRequestRecord::kPatternWidth);
  hostkit_check_length("directory", directory, FileRequestRecord::kDirectoryWidth);
  FileRequestRecord r;
  r.set_room(room);
  r.set_pattern(pattern);
  r.set_directory(directory);
  queue(dir, node_id, r, request_list_path, kNodeFileRequests);
}

void hostkit_send_file(const std::string& dir, const std::string& node_id,
                       const std::string& path) {
  if (path.empty()) throw HostKitError("the path must not be empty");
  hostkit_check_length("path", path, FileSendRecord::kSize);
  FileSendRecord r;
  r.set_path(path);
  queue(dir, node_id, r, send_list_path, kNodeFilesToSend);
}

}  // namespace kvn
