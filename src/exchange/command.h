// The command buffer: byte 0 is the command or reply code, then NUL-terminated strings. Every
// command, reply and identification travels as one block transfer of its first bytes.
//
// Owns: cmd_buf.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvn {

constexpr size_t kCmdBufSize = 1025;
extern uint8_t cmd_buf[kCmdBufSize];

enum NetCommand : uint8_t {
  NET_END = 0,
  NET_MAIL = 1,
  NET_FILE_REQ = 3,
  NET_ROOM = 5,
  NET_CHECK_MAIL = 6,
  NET_SEND_FILE = 7,
  NET_ROOM_SWAP = 8,
  NET_ROUTE_MAIL = 9,
  NET_SEND_FILE_PROTO = 30,
  NET_YMODEM = 100,
  NET_REVERSE = 201,
  NET_PASSWORD = 202,
};

// The argument of NET_YMODEM by which one of our nodes offers streaming (transfer/xmodem.h) for
// the rest of the call. A dispatcher that knows only "0" and "1" refuses it ("No can do") and
// changes nothing, so the call goes on as it would without the offer.
constexpr const char* kStreamOffer = "s1";

void cmd_buf_reset();

}  // namespace kvn
