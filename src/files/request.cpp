// File requests: asking the other node's download rooms for files, and serving such requests.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/host.h"
#include "common/netlog.h"
#include "common/nodes.h"
#include "common/space.h"
#include "common/tables.h"
#include "common/text.h"
#include "exchange/command.h"
#include "exchange/exchange.h"
#include "files/files.h"
#include "files/names.h"
#include "files/queue.h"
#include "files/receipt.h"
#include "msgbase/store.h"
#include "platform/platform.h"
#include "serial/driver.h"
#include "transfer/xmodem.h"

namespace kvn {

namespace {

constexpr size_t kArgMax = 19;  // a room name or pattern is cut to this many characters
constexpr uint16_t kServedRoom = kRoomDirectory | kRoomDownload;

std::string cut(const char* s) { return std::string(s, strnlen(s, kArgMax)); }

// ---- requesting --------------------------------------------------------------------------------

// Receives the file an offer in cmd_buf announces into `directory`; false when it did not come
// whole (a name refused here, or one already taken, is not tried again).
bool receive_offered(Call& call, Host& host, const std::string& directory) {
  std::string offered(reinterpret_cast<const char*>(call.cmd_buf));
  std::string name = plain_name(offered);
  if (!storable_name(name)) {
    netlog_event(host, as_notice(kEvText), "Refused file name %s", offered.c_str());
    if (!discard_transfer(call)) netlog_event(host, kEvRcvFailed);
    return true;
  }
  std::string local = make_path(directory, name);
  // Whatever stands there is the host's, not the other node's to replace.
  if (file_exists(local)) {
    netlog_event(host, as_notice(kEvText), "%s exists: the file offered is dropped", local.c_str());
    if (!discard_transfer(call)) netlog_event(host, kEvRcvFailed);
    return true;
  }
  // Down to the disk's reserve: taken off the line and dropped, to be asked for again.
  if (receipt_allowance(host, local) == 0) {
    netlog_event(host, as_notice(kEvText), "No disk space for %s: the file offered is dropped",
                 local.c_str());
    discard_transfer(call);
    return false;
  }
  netlog_event(host, kEvStartRcv, "%s", local.c_str());
  if (receive_whole(call, directory, name, nullptr)) {
    netlog_event(host, as_notice(kEvFileReceived), "%s", local.c_str());
    return true;
  }
  netlog_event(host, kEvRcvFailed);
  return false;
}

// One request: command, reply, then offer and file pairs up to the end marker.
EntryOutcome request_one(Call& call, Host& host, const FileRequestRecord& r) {
  std::string room = r.room(), pattern = r.pattern();
  size_t length = compose_cmd_fixed(call, NET_FILE_REQ, room.c_str(), pattern.c_str());
  if (LineResult sent = send_net_cmd(call, true, length); !sent) {
    netlog_event(host, as_notice(kEvText), "req_file for %s reply bad (%s)", pattern.c_str(),
                 reply_text(call));
    // No such room or no such files is for good; no reply or a mail-only call is not. A reply
    // that came is the other side's word even when the line drops right after it.
    bool passing = sent.status != LineStatus::refused ||
                   std::strcmp(reply_text(call), "Mail only this call") == 0;
    return passing ? EntryOutcome::failed : EntryOutcome::refused;
  }
  bool whole = true;
  get_net_cmd(call);
  for (;;) {
    if (!com_carrier(call.line())) {
      netlog_event(host, kEvCarrierLost);
      return EntryOutcome::failed;
    }
    if (call.cmd_buf[0] == NET_END) return whole ? EntryOutcome::done : EntryOutcome::failed;
    whole = receive_offered(call, host, r.directory()) && whole;
    get_net_cmd(call);
  }
}

// ---- serving -----------------------------------------------------------------------------------

bool servable(const std::string& directory, const std::string& name) {
  // What a DOS search for normal files shows: no hidden (dot) files, no directories or devices.
  return name[0] != '.' && path_info(make_path(directory, name), true).regular;
}

bool never_served(const std::string& name) {
  return equal_nocase(name.c_str(), "password.sys") || equal_nocase(name.c_str(), "dir.dir");
}

// The room's files the pattern matches, in name order, so that a request is repeatable.
std::vector<std::string> matching_files(const std::string& directory, const std::string& pattern) {
  std::vector<std::string> names, found;
  list_directory(directory, names);
  for (const auto& name : names) {
    if (dos_match(pattern, name) && servable(directory, name)) found.push_back(name);
  }
  std::sort(found.begin(), found.end());
  return found;
}

void refuse_no_files(Call& call, const std::string& pattern, const std::string& room) {
  netlog_event(call.host, as_notice(kEvNoFiles), "%s (%s)", pattern.c_str(), room.c_str());
  char text[64];
  std::snprintf(text, sizeof text, "No files %s (%s)", pattern.c_str(), room.c_str());
  send_net_reply(call, 0, text);
}

// "Unknown room %s" / "%s unknown", "%s not dir or d/l room" / "%s not dir or d/l".
void refuse_room(Call& call, EventType event, const std::string& room, const char* reason) {
  netlog_event(call.host, event, "%s", room.c_str());
  send_net_reply(call, 0, (room + reason).c_str());
}

void serve_files(Call& call, Host& host, const std::string& directory, const std::vector<std::string>& files) {
  bool first = true;
  for (const auto& name : files) {
    if (never_served(name)) continue;
    std::string path = make_path(directory, name);
    long long size = path_info(path, true).size;
    if (!compose_offer(call, name, size)) {
      netlog_event(host, kEvText, "%s not offered: name too long", name.c_str());
      continue;
    }
    if (first) {
      send_net_reply(call, 1, nullptr);  // the reply goes out of call.cmd_buf: compose the offer again
      compose_offer(call, name, size);
      first = false;
    }
    send_net_cmd(call, false, kOfferLength);
    netlog_event(host, kEvSending, "%s (%s)", name.c_str(), host.roombuf.name().c_str());
    send_file(call.xfer, path);
  }
}

}  // namespace

std::string request_list_path(Host& host, int node) { return net_path(host, std::to_string(node) + ".rfl"); }
std::string send_list_path(Host& host, int node) { return net_path(host, std::to_string(node) + ".sfl"); }

bool compose_offer(Call& call, const std::string& name, long long size) {
  char blocks[8];
  std::snprintf(blocks, sizeof blocks, "%u",
                static_cast<unsigned>(static_cast<uint16_t>(size < 0 ? 0 : size / 128)));
  size_t name_length = name.size(), blocks_length = std::strlen(blocks);
  if (name.empty() || name_length + 1 + blocks_length + 1 > kOfferLength) return false;
  std::memset(call.cmd_buf, 0, 128);
  std::memcpy(call.cmd_buf, name.data(), name_length);
  std::memcpy(call.cmd_buf + name_length + 1, blocks, blocks_length);
  return true;
}

void req_file(Call& call, Host& host) {
  std::string list = request_list_path(host, call.node.index);
  FileQueue queue(list, FileRequestRecord::kSize);
  bool left = false;
  if (!queue.load()) {
    netlog_event(host, kEvText, "Couldn't open %s", list.c_str());
  } else {
    // After a carrier loss no further request is made: those left wait for the next call.
    for (size_t i = 0; i < queue.size() && com_carrier(call.line()); ++i) {
      FileRequestRecord r;
      std::memcpy(r.data(), queue.entry(i), FileRequestRecord::kSize);
      queue.set(i, request_one(call, host, r));
    }
    left = queue.finish([&host, &call](const uint8_t* entry, int tries) {
      FileRequestRecord r;
      std::memcpy(r.data(), entry, FileRequestRecord::kSize);
      netlog_event(host, as_notice(kEvText), "Gave up requesting %s (%s) from %s after %d calls",
                   r.pattern().c_str(), r.room().c_str(), call.node.rec.name().c_str(), tries);
    });
  }
  StoreTurn turn(call);
  uint16_t flags = call.node.rec.flags();
  call.node.rec.set_flags(left ? flags | kNodeFileRequests : flags & ~kNodeFileRequests);
  save_node(host, call.node, call.node.index);
}

void serve_file_req(Call& call, Host& host) {
  netlog_event(host, kEvAmbigFileReq);
  std::string room = cut(cmd_arg(call, 0)), pattern = cut(cmd_arg(call, 1));
  int r = find_room(host, room.c_str(), true);
  if (r == -1) {
    refuse_room(call, as_notice(kEvUnknownRoom), room, " unknown");
    return;
  }
  read_room(host, r);
  if ((host.roombuf.flags() & kServedRoom) != kServedRoom) {
    refuse_room(call, as_notice(kEvNotFileRoom), room, " not dir or d/l");
    return;
  }
  // The pattern is matched against the room's own directory only: a path part would reach out.
  std::string directory = host.roombuf.directory();
  std::vector<std::string> files;
  if (!pattern_has_path(pattern)) files = matching_files(directory, pattern);
  if (files.empty()) {
    refuse_no_files(call, pattern, room);
    return;
  }
  serve_files(call, host, directory, files);
  send_net_cmd(call, false, compose_cmd(call, NET_END));
  netlog_event(host, kEvAmbigDone);
}

}  // namespace kvn
