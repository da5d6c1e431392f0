// The command and reply exchange: every command, reply and identification of a call is one block
// transfer of the first bytes of the call's cmd_buf (exchange/call.h), over the call's Transfer. The turn to speak passes strictly:
// a side that has sent a command does nothing until the reply transfer has arrived.
//
// Owns: nothing beyond cmd_buf.
#pragma once

#include <cstddef>
#include <cstdint>

#include "exchange/call.h"
#include "transfer/result.h"

namespace kvn {

// Sends the first `length` bytes of cmd_buf. With want_reply, then receives the reply into cmd_buf;
// ok when it was accepted (code 1), `refused` when the peer refused it, otherwise how the send or
// the reply's transfer failed. The text of a refusal or of a failed start stands in reply_text(Call& call).
// Without want_reply the result is the send's.
LineResult send_net_cmd(Call& call, bool want_reply, size_t length);
// One reply: the code, the text (none for nullptr) and a NUL; the result of its transfer.
LineResult send_net_reply(Call& call, uint8_t code, const char* text);
// How many refusals (replies with code 0) this side has sent in the call: the dispatcher counts a
// caller's refused commands by it, whichever service refused them.
unsigned long refusals_sent(const Call& call);
// The reply to a command that sends a file, for a file receive to give once it knows whether the
// file opened (transfer/xmodem.h): acceptance, or the refusal "System error".
void receive_reply(Call& call, bool opened);
// Clears cmd_buf and receives one transfer into it; 0x1A bytes are dropped and whatever does not
// fit in 1024 bytes is lost, so cmd_buf always ends in a NUL. A transfer longer than 128 KiB is
// refused. A failure is told to the call's policy (command: the protocol logs "get_cmd failed");
// the result says what happened.
LineResult get_net_cmd(Call& call);
// The identification message: the call's host's node id, NUL, its node name, NUL.
void send_net_id(Call& call);

// Bytes 1 onward of cmd_buf: a reply's text, or why a send failed.
const char* reply_text(const Call& call);
// The n-th NUL-terminated string of the argument area (n = 0 starts at byte 1). Never reads past
// the buffer: a string without a NUL ends at the buffer's last byte, which is always 0.
const char* cmd_arg(const Call& call, int n);

// Composing commands in cmd_buf. Each clears the first 128 bytes first, so that the 127-byte
// messages carry their zero fill, and returns the number of bytes to send, or 0 when the arguments
// would not fit (nothing is ever cut to fit).
//   compose_cmd(code)                  the code alone (1 byte)
//   compose_cmd(code, arg)             "%c%s" and the NUL (length of arg + 2)
//   compose_cmd_fixed(code, a1, a2)    "%c%s%c%s" in 127 bytes (file request, routed mail)
size_t compose_cmd(Call& call, uint8_t code);
size_t compose_cmd(Call& call, uint8_t code, const char* arg);
size_t compose_cmd_fixed(Call& call, uint8_t code, const char* arg1, const char* arg2);
constexpr size_t kFixedCmdLength = 127;

}  // namespace kvn
