// File requests and file sends between two nodes.
//
// The host queues work for a node in two lists of the net directory and sets the node's flag:
//   N.rfl  request list, FileRequestRecord after FileRequestRecord (no header), flag file_requests
//   N.sfl  send list, FileSendRecord after FileSendRecord, flag files_to_send
// where N is the node's index in decimal. A call tries each entry; those that did not complete
// stay in the list, and the flag with them, for the next call (queue.h).
//
// On the wire: NET_FILE_REQ (room, pattern), answered by one reply, then for each file an offer
// (name, NUL, size / 128 as unsigned 16-bit decimal, NUL, zero fill to 127 bytes; no code byte)
// and its block transfer, then a one-byte NET_END. NET_SEND_FILE_PROTO (path, blocks, bytes,
// protocol "3") moves a file by the external program; NET_SEND_FILE by the block protocol.
//
// A received file appears under its final name only when whole: it is received into a new empty
// directory beside that name and moved into place.
//
// Owns: nothing beyond a call (the request and send lists, the received files).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/host.h"
#include "common/records.h"

namespace kvn {

// ---- request list record: 0 room (20)   20 pattern (20)   40 local directory (84) ------------
struct FileRequestRecord : ByteImage<124> {
  static constexpr size_t kRoomWidth = 20, kPatternWidth = 20, kDirectoryWidth = 84;
  std::string room() const { return str(0, kRoomWidth); }
  void set_room(const std::string& s) { set_text(0, kRoomWidth, s); }
  std::string pattern() const { return str(20, kPatternWidth); }
  void set_pattern(const std::string& s) { set_text(20, kPatternWidth, s); }
  std::string directory() const { return str(40, kDirectoryWidth); }
  void set_directory(const std::string& s) { set_text(40, kDirectoryWidth, s); }
};

// ---- send list record: 0 local path (64) -------------------------------------------------------
struct FileSendRecord : ByteImage<64> {
  std::string path() const { return str(0, kSize); }
  void set_path(const std::string& s) { set_text(0, kSize, s); }
};

static_assert(sizeof(FileRequestRecord) == 124);
static_assert(sizeof(FileSendRecord) == 64);

std::string request_list_path(Host& host, int node);  // net_dir + "%d.rfl"
std::string send_list_path(Host& host, int node);     // net_dir + "%d.sfl"

// Calling side, on the current node; each keeps in its list (and the node's flag set) the entries
// that did not complete, and deletes the list when none is left.
void req_file(Host& host);
void send_files(Host& host);

// Answering side; each answers the pending command itself.
void serve_file_req(Host& host);    // NET_FILE_REQ
void rcv_file(Host& host, int code);  // NET_SEND_FILE (7) or NET_SEND_FILE_PROTO (30)

// ---- messages ----------------------------------------------------------------------------------
constexpr size_t kOfferLength = 127;
// The offer of a file in cmd_buf; false (nothing composed) when the name does not fit.
bool compose_offer(const std::string& name, long long size);
// NET_SEND_FILE (7) or NET_SEND_FILE_PROTO (30, protocol "3") for `path` of `size` bytes (-1 when
// it cannot be found) in cmd_buf; returns the length to send (127) or 0 when the path does not fit.
size_t compose_send_file(uint8_t code, const std::string& path, long long size);

}  // namespace kvn
