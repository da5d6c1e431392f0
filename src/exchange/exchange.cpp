// Commands, replies and the identification, each one block transfer.
#include "common/host.h"
#include "exchange/exchange.h"

#include <cstring>

#include "common/netlog.h"
#include "common/tables.h"
#include "exchange/call.h"
#include "exchange/command.h"
#include "serial/driver.h"
#include "transfer/xmodem.h"

namespace kvn {

namespace {

constexpr size_t kStoreMax = kCmdBufSize - 1;  // the last byte stays 0: every text ends there
// A command is at most 1024 bytes; a transfer that goes on far beyond that is no command, and
// refusing it keeps a peer from holding the line with blocks that never end.
constexpr size_t kCommandTransferLimit = 128 * 1024;

void send_text_and_nul(Call& call, const std::string& s) {
  send_bytes(call.xfer, reinterpret_cast<const uint8_t*>(s.c_str()), s.size() + 1);
}

// A failed start leaves its reason where a reply's text stands, so that callers log refusals and
// failures alike.
LineResult start_or_leave_reason(Call& call) {
  LineResult started = send_start(call.xfer);
  if (started) return started;
  const char* reason = send_failure_reason(call.xfer);
  uint8_t* cmd_buf = call.cmd_buf;
  std::memset(cmd_buf + 1, 0, kCmdBufSize - 1);
  std::memcpy(cmd_buf + 1, reason, std::strlen(reason));
  return started;
}

}  // namespace

LineResult send_net_cmd(Call& call, bool want_reply, size_t length) {
  uint8_t* cmd_buf = call.cmd_buf;
  if (length > kStoreMax) length = kStoreMax;
  if (LineResult started = start_or_leave_reason(call); !started) return started;
  for (size_t i = 0; i < length; ++i) {
    if (!com_carrier(call.line())) return LineResult::failure(LineStatus::carrier_lost, "No carrier");
    send_byte(call.xfer, cmd_buf[i]);
  }
  // A failed end has hung up; the reply receive then fails. Without a reply nobody decides on the
  // outcome, so a streamed command does not wait for its ACK.
  if (!want_reply) return send_finish_unconfirmed(call.xfer);
  LineResult sent = send_finish(call.xfer);
  LineResult reply = get_net_cmd(call);
  if (!sent) return sent;
  if (!reply) return reply;
  if (cmd_buf[0] != 1) return LineResult::failure(LineStatus::refused, "refused by the peer");
  return reply;
}

LineResult send_net_reply(Call& call, uint8_t code, const char* text) {
  call.cmd_buf[0] = code;
  if (code == 0) ++call.refusals;
  if (LineResult started = start_or_leave_reason(call); !started) return started;
  send_byte(call.xfer, code);
  if (text) send_bytes(call.xfer, reinterpret_cast<const uint8_t*>(text), std::strlen(text));
  send_byte(call.xfer, 0);
  // The sender of the command hears the reply whole or not at all; what it does next shows
  // whether the reply arrived, so a streamed reply does not wait for its ACK.
  return send_finish_unconfirmed(call.xfer);
}

LineResult get_net_cmd(Call& call) {
  uint8_t* cmd_buf = call.cmd_buf;
  std::memset(cmd_buf, 0, kCmdBufSize);
  size_t stored = 0, received = 0;
  LineResult ok = readfile(call.xfer, [cmd_buf, &stored, &received](const uint8_t* data, int length) {
    if (length < 0) return 0;
    received += static_cast<size_t>(length);
    if (received > kCommandTransferLimit) return -1;
    // A block that would overflow is dropped whole; later blocks that fit are still taken.
    if (stored + static_cast<size_t>(length) > kStoreMax) return 0;
    for (int i = 0; i < length; ++i) {
      if (data[i] != kSub) cmd_buf[stored++] = data[i];
    }
    return 0;
  });
  cmd_buf[kStoreMax] = 0;
  if (!ok) report_failure(call.xfer, LineStage::command, ok);
  return ok;
}

unsigned long refusals_sent(const Call& call) { return call.refusals; }

void receive_reply(Call& call, bool opened) {
  if (opened) {
    send_net_reply(call, 1, nullptr);
  } else {
    send_net_reply(call, 0, "System error");
  }
}

void send_net_id(Call& call) {
  if (!start_or_leave_reason(call)) return;
  send_text_and_nul(call, call.host.cfg.node_id());
  send_text_and_nul(call, call.host.cfg.node_name());
  send_finish_unconfirmed(call.xfer);
}

const char* reply_text(const Call& call) { return reinterpret_cast<const char*>(call.cmd_buf + 1); }

const char* cmd_arg(const Call& call, int n) {
  const uint8_t* cmd_buf = call.cmd_buf;
  size_t at = 1;
  for (; n > 0 && at < kStoreMax; --n) {
    while (at < kStoreMax && cmd_buf[at] != 0) ++at;
    if (at < kStoreMax) ++at;
  }
  return reinterpret_cast<const char*>(cmd_buf + at);
}

size_t compose_cmd(Call& call, uint8_t code) {
  uint8_t* cmd_buf = call.cmd_buf;
  std::memset(cmd_buf, 0, 128);
  cmd_buf[0] = code;
  return 1;
}

size_t compose_cmd(Call& call, uint8_t code, const char* arg) {
  uint8_t* cmd_buf = call.cmd_buf;
  size_t n = std::strlen(arg);
  if (n + 2 > kStoreMax) return 0;
  compose_cmd(call, code);
  std::memcpy(cmd_buf + 1, arg, n);
  cmd_buf[n + 1] = 0;
  return n + 2;
}

size_t compose_cmd_fixed(Call& call, uint8_t code, const char* arg1, const char* arg2) {
  uint8_t* cmd_buf = call.cmd_buf;
  size_t n1 = std::strlen(arg1), n2 = std::strlen(arg2);
  if (1 + n1 + 1 + n2 + 1 > kFixedCmdLength) return 0;
  compose_cmd(call, code);
  std::memcpy(cmd_buf + 1, arg1, n1);
  std::memcpy(cmd_buf + 2 + n1, arg2, n2);
  return kFixedCmdLength;
}

}  // namespace kvn
