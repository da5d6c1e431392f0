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

void cmd_buf_reset();

}  // namespace kvn
