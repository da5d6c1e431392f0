// The shared block state, the CRC, and the sending end of a block transfer.
#include "transfer/xmodem.h"

#include <cstring>

#include "common/netconfig.h"
#include "common/netlog.h"
#include "platform/platform.h"
#include "protocol/command.h"
#include "serial/driver.h"
#include "serial/modem.h"

namespace kvn {

char xfer_mode = 'X';
uint8_t xfer_buf[kMaxBlock];
int block_size = 128;
int crc_mode = 0;
void (*xfer_progress)(int bytes) = nullptr;

namespace {

constexpr uint16_t crc_entry(int i) {
  uint16_t crc = static_cast<uint16_t>(i << 8);
  for (int bit = 0; bit < 8; ++bit)
    crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  return crc;
}

struct CrcTable {
  uint16_t v[256];
  constexpr CrcTable() : v() {
    for (int i = 0; i < 256; ++i) v[i] = crc_entry(i);
  }
};
constexpr CrcTable kCrcTable;

constexpr int kSyncWait = 30;      // seconds for the receiver's invitation
constexpr int kAckWait = 60;       // seconds for the answer to a block or an EOT
constexpr int kDrainWait = 10;     // seconds of silence that end a failed transfer
constexpr int kMaxSendings = 10;
constexpr int kMaxStray = 10;

struct Sender {
  int count = 0;          // bytes in xfer_buf
  uint8_t block_no = 1;   // number of the next block
  bool failed = false;
};
Sender snd;

// Header, number, complement, data and check leave in one driver write: the block is on the
// line whole, as the receiver reads it.
uint8_t frame[3 + kMaxBlock + 2];

int block_check_length() { return crc_mode ? 2 : 1; }

void put_block_check(uint8_t* at) {
  if (crc_mode) {
    uint16_t crc = crc16(xfer_buf, static_cast<size_t>(block_size));
    at[0] = static_cast<uint8_t>(crc >> 8);
    at[1] = static_cast<uint8_t>(crc);
  } else {
    uint8_t sum = 0;
    for (int i = 0; i < block_size; ++i) sum = static_cast<uint8_t>(sum + xfer_buf[i]);
    at[0] = sum;
  }
}

int build_frame() {
  frame[0] = block_size == kMaxBlock ? kStx : kSoh;
  frame[1] = snd.block_no;
  frame[2] = static_cast<uint8_t>(255 - snd.block_no);
  std::memcpy(frame + 3, xfer_buf, static_cast<size_t>(block_size));
  put_block_check(frame + 3 + block_size);
  return 3 + block_size + block_check_length();
}

void drain_input(int seconds) {
  while (com_getc_timed(seconds) != -1) {
  }
}

// A control byte goes out through the block write, which gives up on a dead line.
void send_control(uint8_t b) { com_write_block(&b, 1); }

bool is_invitation(int c) { return c == kCrcInvite || c == kNak; }

}  // namespace

const uint16_t crc_table[256] = {
#define KVN_CRC_ROW(i)                                                                        \
  kCrcTable.v[i], kCrcTable.v[i + 1], kCrcTable.v[i + 2], kCrcTable.v[i + 3], kCrcTable.v[i + 4], \
      kCrcTable.v[i + 5], kCrcTable.v[i + 6], kCrcTable.v[i + 7]
    KVN_CRC_ROW(0),   KVN_CRC_ROW(8),   KVN_CRC_ROW(16),  KVN_CRC_ROW(24),  KVN_CRC_ROW(32),
    KVN_CRC_ROW(40),  KVN_CRC_ROW(48),  KVN_CRC_ROW(56),  KVN_CRC_ROW(64),  KVN_CRC_ROW(72),
    KVN_CRC_ROW(80),  KVN_CRC_ROW(88),  KVN_CRC_ROW(96),  KVN_CRC_ROW(104), KVN_CRC_ROW(112),
    KVN_CRC_ROW(120), KVN_CRC_ROW(128), KVN_CRC_ROW(136), KVN_CRC_ROW(144), KVN_CRC_ROW(152),
    KVN_CRC_ROW(160), KVN_CRC_ROW(168), KVN_CRC_ROW(176), KVN_CRC_ROW(184), KVN_CRC_ROW(192),
    KVN_CRC_ROW(200), KVN_CRC_ROW(208), KVN_CRC_ROW(216), KVN_CRC_ROW(224), KVN_CRC_ROW(232),
    KVN_CRC_ROW(240), KVN_CRC_ROW(248),
#undef KVN_CRC_ROW
};

namespace {

// The table step over data and two zero bytes equals the plain CRC of the data, which eight
// tables derived from crc_table compute eight bytes at a time.
struct SliceTables {
  uint16_t t[8][256];
  SliceTables() {
    for (int i = 0; i < 256; ++i) t[0][i] = kCrcTable.v[i];
    for (int k = 1; k < 8; ++k)
      for (int i = 0; i < 256; ++i) {
        uint16_t prev = t[k - 1][i];
        t[k][i] = static_cast<uint16_t>((prev << 8) ^ t[0][prev >> 8]);
      }
  }
};
const SliceTables slice;

}  // namespace

uint16_t crc16(const uint8_t* data, size_t n) {
  uint32_t crc = 0;
  const auto& t = slice.t;
  while (n >= 8) {
    crc = t[7][(crc >> 8) ^ data[0]] ^ t[6][(crc & 0xFF) ^ data[1]] ^ t[5][data[2]] ^
          t[4][data[3]] ^ t[3][data[4]] ^ t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
    data += 8;
    n -= 8;
  }
  while (n--) crc = ((crc << 8) ^ t[0][((crc >> 8) ^ *data++) & 0xFF]) & 0xFFFF;
  return static_cast<uint16_t>(crc);
}

void xfer_reset() {
  xfer_mode = 'X';
  block_size = 128;
  crc_mode = 0;
  xfer_progress = nullptr;
  snd = Sender{};
}

int send_sync() {
  snd.block_no = 1;
  snd.count = 0;
  block_size = xfer_mode == 'Y' ? kMaxBlock : 128;
  snd.failed = false;
  int stray = 0;
  for (;;) {
    int c = com_getc_timed(kSyncWait);
    if (is_invitation(c)) {
      // A receiver kept waiting sends one invitation every 3 s, alternating the mode it expects;
      // only the newest one tells what it reads now.
      while (com_char_ready()) {
        int next = com_getc();
        if (is_invitation(next)) c = next;
      }
    }
    if (c == kCrcInvite) {
      crc_mode = 1;
      debug_event(kDebugXymodem, "crc mode");
      return 1;
    }
    if (c == kNak) {
      crc_mode = 0;
      block_size = 128;
      xfer_mode = 'X';
      debug_event(kDebugXymodem, "checksum mode");
      return 1;
    }
    if (c == kCan || c == -1) return 0;
    if (++stray == kMaxStray) return 0;
    com_purge_output();
  }
}

int send_start() {
  if (send_sync()) return 1;
  const char* reason = com_carrier() ? "Didn't Sync" : "No carrier";
  std::memset(cmd_buf + 1, 0, kCmdBufSize - 1);
  std::memcpy(cmd_buf + 1, reason, std::strlen(reason));
  netlog_event(26, "%s", reason);
  modem_hangup();
  snd.failed = true;
  return 0;
}

int send_block() {
  if (snd.failed) return 0;
  com_purge_output();
  int length = build_frame();
  int r = -1;
  for (int sending = 0; sending < kMaxSendings; ++sending) {
    com_write_block(frame, length);
    r = com_getc_timed(kAckWait);
    if (r == kAck || r == kCan) break;
  }
  if (r == kAck && xfer_progress) xfer_progress(snd.count);
  snd.count = 0;
  ++snd.block_no;
  if (r != kAck) snd.failed = true;
  return snd.failed ? 0 : 1;
}

int send_byte(uint8_t b) {
  if (!com_carrier()) snd.failed = true;
  if (snd.failed) return 0;
  xfer_buf[snd.count++] = b;
  if (snd.count == block_size) return send_block();
  return 1;
}

int send_bytes(const uint8_t* data, size_t length) {
  if (!com_carrier()) snd.failed = true;
  if (snd.failed) return 0;
  while (static_cast<size_t>(snd.count) + length >= static_cast<size_t>(block_size)) {
    size_t piece = static_cast<size_t>(block_size - snd.count);
    std::memcpy(xfer_buf + snd.count, data, piece);
    snd.count = block_size;
    if (!send_block()) return 0;
    data += piece;
    length -= piece;
  }
  std::memcpy(xfer_buf + snd.count, data, length);
  snd.count += static_cast<int>(length);
  return 1;
}

int send_finish() {
  if (!snd.failed) {
    if (snd.count < 128) block_size = 128;
    while (snd.count != 0) {
      if (!send_byte(kSub)) break;
    }
    for (int sending = 0; sending < kMaxSendings; ++sending) {
      send_control(kEot);
      if (com_getc_timed(kAckWait) == kAck) break;
    }
  } else {
    drain_input(kDrainWait);
  }
  if (snd.failed) {
    netlog_event(27);
    modem_hangup();
    return 0;
  }
  return 1;
}

int send_file(const std::string& name) {
  int fd = open_with_retries(name, OpenMode::read);
  if (fd < 0) {
    netlog_event(-40, "send_file failed to open %s", name.c_str());
    return 0;
  }
  int ok = send_start();
  if (ok) {
    // One carrier test per piece read, not per 128 bytes: the blocks come out the same.
    static uint8_t chunk[64 * 1024];
    for (;;) {
      long got = read_some(fd, chunk, sizeof chunk);
      if (got <= 0 || !send_bytes(chunk, static_cast<size_t>(got))) break;
      if (got < static_cast<long>(sizeof chunk)) break;
    }
    ok = send_finish();
  }
  close_file(fd);
  return ok;
}

}  // namespace kvn
