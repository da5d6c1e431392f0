// File sends: pushing queued files to the other node, and storing the files it pushes to us.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/host.h"
#include "common/netlog.h"
#include "common/nodes.h"
#include "common/tables.h"
#include "exchange/command.h"
#include "exchange/exchange.h"
#include "files/files.h"
#include "files/names.h"
#include "files/queue.h"
#include "files/receipt.h"
#include "platform/platform.h"
#include "serial/driver.h"
#include "transfer/xmodem.h"
#include "transfer/zmodem.h"

namespace kvn {

namespace {

constexpr char kExternalProtocol = '3';

long long size_of(const std::string& path) {
  PathInfo info = path_info(path, true);
  return info.regular ? info.size : -1;
}

// A refusal that may not hold at the next call: the other side's mode, password or disk, or no
// reply at all. A reply that came is the other side's word even when the line drops right after.
bool refused_for_now(Call& call, const LineResult& sent) {
  static const char* const kPassing[] = {"Mail only this call", "Strange problem", "System error"};
  if (sent.status != LineStatus::refused) return true;
  for (const char* text : kPassing) {
    if (std::strcmp(reply_text(call), text) == 0) return true;
  }
  return false;
}

// By the external program when the other side takes it, else (or when it fails) by the blocks.
EntryOutcome send_one(Call& call, const std::string& path) {
  long long size = size_of(path);
  if (size < 0) {
    // Announced, it would be accepted and then never come: the other side would wait for it
    // until its receive gives up and hangs up, and the rest of the call would be lost.
    netlog_event(call.host, as_notice(kEvText), "send_file failed to open %s", path.c_str());
    return EntryOutcome::refused;
  }
  bool done = false;
  // A streaming call carries the file as fast as the external program would, at its exact length,
  // also where the line cannot be lent to a program (telnet, TLS).
  if (!call.xfer.stream && send_net_cmd(call, true, compose_send_file(call, NET_SEND_FILE_PROTO, path, size))) {
    netlog_event(call.host, kEvStartSend, "%s", path.c_str());
    done = zm_send(call.xfer, path) == 1;
  }
  if (done) return EntryOutcome::done;
  if (LineResult sent = send_net_cmd(call, true, compose_send_file(call, NET_SEND_FILE, path, size)); !sent) {
    netlog_event(call.host, as_notice(kEvText), "Sendfile for %s reply bad (%s)!", path.c_str(), reply_text(call));
    return refused_for_now(call, sent) ? EntryOutcome::failed : EntryOutcome::refused;
  }
  netlog_event(call.host, kEvStartSend, "%s", path.c_str());
  return send_file(call.xfer, path) ? EntryOutcome::done : EntryOutcome::failed;
}

// The protocol character of NET_SEND_FILE_PROTO: the byte after the path, blocks and size.
char protocol_of_command(const Call& call) { return cmd_arg(call, 3)[0]; }

// The size in bytes the command announces; -1 when it is no plain number.
long long announced_size(Call& call) {
  const char* s = cmd_arg(call, 2);
  if (!*s || std::strlen(s) > 18) return -1;
  for (const char* p = s; *p; ++p) {
    if (*p < '0' || *p > '9') return -1;
  }
  return std::atoll(s);
}

int receive_by(Call& call, Host& host, int code, const std::string& name, const std::string& local) {
  char protocol = code == NET_SEND_FILE ? '0' : protocol_of_command(call);
  if (protocol == '0' || protocol == '1') {
    return receive_whole(call, host.netcfg.net_dir(), name, [&call](bool opened) { receive_reply(call, opened); });
  }
  if (protocol == kExternalProtocol) {
    send_net_reply(call, 1, nullptr);
    return zm_receive(call.xfer, local, announced_size(call));
  }
  send_net_reply(call, 0, "Can't handle ITL");
  return -1;
}

}  // namespace

size_t compose_send_file(Call& call, uint8_t code, const std::string& path, long long size) {
  char numbers[48];
  int n = std::snprintf(numbers, sizeof numbers, "%lld%c%lld", size / 128, '\0', size);
  size_t protocol = code == NET_SEND_FILE ? 0 : 1;
  size_t length = 1 + path.size() + 1 + static_cast<size_t>(n) + 1 + protocol;
  if (length > kFixedCmdLength || path.find('\0') != std::string::npos) return 0;
  std::memset(call.cmd_buf, 0, 128);
  uint8_t* at = call.cmd_buf;
  *at++ = code;
  std::memcpy(at, path.data(), path.size());
  at += path.size() + 1;
  std::memcpy(at, numbers, static_cast<size_t>(n));
  at += n + 1;
  if (protocol) *at = kExternalProtocol;
  return kFixedCmdLength;
}

void send_files(Call& call, Host& host) {
  std::string list = send_list_path(host, call.node.index);
  FileQueue queue(list, FileSendRecord::kSize);
  bool left = false;
  if (!queue.load()) {
    netlog_event(host, kEvText, "Couldn't open %s", list.c_str());
  } else {
    for (size_t i = 0; i < queue.size() && com_carrier(call.line()); ++i) {
      FileSendRecord r;
      std::memcpy(r.data(), queue.entry(i), FileSendRecord::kSize);
      queue.set(i, send_one(call, r.path()));
    }
    left = queue.finish([&host, &call](const uint8_t* entry, int tries) {
      FileSendRecord r;
      std::memcpy(r.data(), entry, FileSendRecord::kSize);
      netlog_event(host, as_notice(kEvText), "Gave up sending %s to %s after %d calls", r.path().c_str(),
                   call.node.rec.name().c_str(), tries);
    });
    netlog_event(host, kEvSendDone);
  }
  // The flag stays while entries wait for the next call.
  StoreTurn turn(call);
  uint16_t flags = call.node.rec.flags();
  call.node.rec.set_flags(left ? flags | kNodeFilesToSend : flags & ~kNodeFilesToSend);
  save_node(host, call.node, call.node.index);
}

void rcv_file(Call& call, Host& host, int code) {
  std::string given = cmd_arg(call, 0);
  std::string name = plain_name(given);
  std::string local = net_path(host, name);
  if (!storable_name(name)) {
    netlog_event(host, as_notice(kEvText), "Refused file name %s", given.c_str());
    send_net_reply(call, 0, "File already exists");
    return;
  }
  if (file_exists(local)) {
    send_net_reply(call, 0, "File already exists");
    return;
  }
  netlog_event(host, kEvStartRcv, "%s", local.c_str());
  int received = receive_by(call, host, code, name, local);
  if (received == 1) {
    netlog_event(host, as_notice(kEvFileReceived), "%s", local.c_str());
  } else if (received == 0) {
    // Nothing stands under the name: the transfer went into a directory of its own.
    netlog_event(host, as_notice(kEvRcvFailed), "%s", local.c_str());
  }
}

}  // namespace kvn
