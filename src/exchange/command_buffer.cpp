/*
 * Defines the process-wide command buffer and clears it whole, all 1025 bytes.
 */
#include <cstring>

#include "exchange/command.h"

namespace kvn {

uint8_t cmd_buf[kCmdBufSize];

void cmd_buf_reset() { std::memset(cmd_buf, 0, sizeof cmd_buf); }

}  // namespace kvn
