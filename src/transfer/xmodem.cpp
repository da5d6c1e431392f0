// The shared block state, the CRC, and the sending end of a block transfer.
#include "transfer/xmodem.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/callstate.h"
#include "common/netconfig.h"
#include "common/netlog.h"
#include "platform/platform.h"
#include "serial/driver.h"

namespace kvn {

void progress_next_file(Transfer& t, const std::string& name, uint64_t total) {
  size_t slash = name.find_last_of('/');
  t.next_name = slash == std::string::npos ? name : name.substr(slash + 1);
  t.next_total = total;
}

void progress_begin(Transfer& t, bool sending) {
  t.count = TransferProgress{};
  t.count.sending = sending;
  t.count.name = t.next_name;
  t.count.total = t.next_total;
  t.next_name.clear();
  t.next_total = 0;
  t.count_start = monotonic_tenths();
}

void progress_add(Transfer& t, int bytes) {
  t.count.bytes += static_cast<uint64_t>(bytes > 0 ? bytes : 0);
  t.count.tenths = monotonic_tenths() - t.count_start;
  report_progress(t.host, t.count);
  report_bytes(t.host, t.count.sending, static_cast<uint64_t>(bytes > 0 ? bytes : 0));
}

namespace {

constexpr int kSyncWait = 30;      // seconds for the receiver's invitation
constexpr int kAckWait = 60;       // seconds for the answer to a block or an EOT
constexpr int kDrainWait = 10;     // seconds of silence that end a failed transfer
constexpr int kMaxSendings = 10;
constexpr int kMaxStray = 10;

int block_check_length(Transfer& t) { return t.crc_mode ? 2 : 1; }

void put_block_check(Transfer& t, uint8_t* at) {
  if (t.crc_mode) {
    uint16_t crc = crc16(t.buf, static_cast<size_t>(t.block_size));
    at[0] = static_cast<uint8_t>(crc >> 8);
    at[1] = static_cast<uint8_t>(crc);
  } else {
    at[0] = checksum8(t.buf, static_cast<size_t>(t.block_size));
  }
}

// Header, number, complement, data and check leave in one driver write: the block is on the
// line whole, as the receiver reads it.
int build_frame(Transfer& t) {
  t.frame[0] = t.block_size == kMaxBlock ? kStx : kSoh;
  t.frame[1] = t.snd.block_no;
  t.frame[2] = static_cast<uint8_t>(255 - t.snd.block_no);
  std::memcpy(t.frame + 3, t.buf, static_cast<size_t>(t.block_size));
  put_block_check(t, t.frame + 3 + t.block_size);
  return 3 + t.block_size + block_check_length(t);
}

// A control byte goes out through the block write, which gives up on a dead line.
void send_control(Transfer& t, uint8_t b) { com_write_block(t.line, &b, 1); }

bool is_invitation(int c) { return c == kCrcInvite || c == kNak; }

void fail(Transfer& t, LineStatus status, const char* why) {
  if (!t.snd.failed) t.snd.failure = LineResult::failure(status, why);
  t.snd.failed = true;
}

}  // namespace

const char* line_status_text(LineStatus s) {
  switch (s) {
    case LineStatus::ok: return "ok";
    case LineStatus::timed_out: return "timed out";
    case LineStatus::carrier_lost: return "carrier lost";
    case LineStatus::cancelled: return "cancelled";
    case LineStatus::too_many_errors: return "too many errors";
    case LineStatus::refused: return "refused";
    case LineStatus::local_error: return "local I/O error";
  }
  return "?";
}

// CRC-16/XMODEM, polynomial 1021h: the CRC of each byte value shifted in from the top.
const uint16_t crc_table[256] = {
    0x0000, 0x1021, 0x2042, 0x3063, 0x4084, 0x50A5, 0x60C6, 0x70E7,
    0x8108, 0x9129, 0xA14A, 0xB16B, 0xC18C, 0xD1AD, 0xE1CE, 0xF1EF,
    0x1231, 0x0210, 0x3273, 0x2252, 0x52B5, 0x4294, 0x72F7, 0x62D6,
    0x9339, 0x8318, 0xB37B, 0xA35A, 0xD3BD, 0xC39C, 0xF3FF, 0xE3DE,
    0x2462, 0x3443, 0x0420, 0x1401, 0x64E6, 0x74C7, 0x44A4, 0x5485,
    0xA56A, 0xB54B, 0x8528, 0x9509, 0xE5EE, 0xF5CF, 0xC5AC, 0xD58D,
    0x3653, 0x2672, 0x1611, 0x0630, 0x76D7, 0x66F6, 0x5695, 0x46B4,
    0xB75B, 0xA77A, 0x9719, 0x8738, 0xF7DF, 0xE7FE, 0xD79D, 0xC7BC,
    0x48C4, 0x58E5, 0x6886, 0x78A7, 0x0840, 0x1861, 0x2802, 0x3823,
    0xC9CC, 0xD9ED, 0xE98E, 0xF9AF, 0x8948, 0x9969, 0xA90A, 0xB92B,
    0x5AF5, 0x4AD4, 0x7AB7, 0x6A96, 0x1A71, 0x0A50, 0x3A33, 0x2A12,
    0xDBFD, 0xCBDC, 0xFBBF, 0xEB9E, 0x9B79, 0x8B58, 0xBB3B, 0xAB1A,
    0x6CA6, 0x7C87, 0x4CE4, 0x5CC5, 0x2C22, 0x3C03, 0x0C60, 0x1C41,
    0xEDAE, 0xFD8F, 0xCDEC, 0xDDCD, 0xAD2A, 0xBD0B, 0x8D68, 0x9D49,
    0x7E97, 0x6EB6, 0x5ED5, 0x4EF4, 0x3E13, 0x2E32, 0x1E51, 0x0E70,
    0xFF9F, 0xEFBE, 0xDFDD, 0xCFFC, 0xBF1B, 0xAF3A, 0x9F59, 0x8F78,
    0x9188, 0x81A9, 0xB1CA, 0xA1EB, 0xD10C, 0xC12D, 0xF14E, 0xE16F,
    0x1080, 0x00A1, 0x30C2, 0x20E3, 0x5004, 0x4025, 0x7046, 0x6067,
    0x83B9, 0x9398, 0xA3FB, 0xB3DA, 0xC33D, 0xD31C, 0xE37F, 0xF35E,
    0x02B1, 0x1290, 0x22F3, 0x32D2, 0x4235, 0x5214, 0x6277, 0x7256,
    0xB5EA, 0xA5CB, 0x95A8, 0x8589, 0xF56E, 0xE54F, 0xD52C, 0xC50D,
    0x34E2, 0x24C3, 0x14A0, 0x0481, 0x7466, 0x6447, 0x5424, 0x4405,
    0xA7DB, 0xB7FA, 0x8799, 0x97B8, 0xE75F, 0xF77E, 0xC71D, 0xD73C,
    0x26D3, 0x36F2, 0x0691, 0x16B0, 0x6657, 0x7676, 0x4615, 0x5634,
    0xD94C, 0xC96D, 0xF90E, 0xE92F, 0x99C8, 0x89E9, 0xB98A, 0xA9AB,
    0x5844, 0x4865, 0x7806, 0x6827, 0x18C0, 0x08E1, 0x3882, 0x28A3,
    0xCB7D, 0xDB5C, 0xEB3F, 0xFB1E, 0x8BF9, 0x9BD8, 0xABBB, 0xBB9A,
    0x4A75, 0x5A54, 0x6A37, 0x7A16, 0x0AF1, 0x1AD0, 0x2AB3, 0x3A92,
    0xFD2E, 0xED0F, 0xDD6C, 0xCD4D, 0xBDAA, 0xAD8B, 0x9DE8, 0x8DC9,
    0x7C26, 0x6C07, 0x5C64, 0x4C45, 0x3CA2, 0x2C83, 0x1CE0, 0x0CC1,
    0xEF1F, 0xFF3E, 0xCF5D, 0xDF7C, 0xAF9B, 0xBFBA, 0x8FD9, 0x9FF8,
    0x6E17, 0x7E36, 0x4E55, 0x5E74, 0x2E93, 0x3EB2, 0x0ED1, 0x1EF0,
};

namespace {

// The table step over data and two zero bytes equals the plain CRC of the data, which sixteen
// tables derived from crc_table compute sixteen bytes at a time.
struct SliceTables {
  uint16_t t[16][256];
  SliceTables() {
    for (int i = 0; i < 256; ++i) t[0][i] = crc_table[i];
    for (int k = 1; k < 16; ++k)
      for (int i = 0; i < 256; ++i) {
        uint16_t prev = t[k - 1][i];
        t[k][i] = static_cast<uint16_t>((prev << 8) ^ t[0][prev >> 8]);
      }
  }
};
const SliceTables slice;

// The table step from `crc` over data, sixteen bytes at a time.
uint32_t crc16_by_tables(uint32_t crc, const uint8_t* data, size_t n) {
  const auto& t = slice.t;
  while (n >= 16) {
    crc = t[15][(crc >> 8) ^ data[0]] ^ t[14][(crc & 0xFF) ^ data[1]] ^ t[13][data[2]] ^
          t[12][data[3]] ^ t[11][data[4]] ^ t[10][data[5]] ^ t[9][data[6]] ^ t[8][data[7]] ^
          t[7][data[8]] ^ t[6][data[9]] ^ t[5][data[10]] ^ t[4][data[11]] ^ t[3][data[12]] ^
          t[2][data[13]] ^ t[1][data[14]] ^ t[0][data[15]];
    data += 16;
    n -= 16;
  }
  while (n--) crc = ((crc << 8) ^ t[0][((crc >> 8) ^ *data++) & 0xFF]) & 0xFFFF;
  return crc;
}

#if defined(__x86_64__)

// With carry-less multiplication the data folds sixteen bytes onto the next sixteen: read as a
// polynomial with the first byte highest, a piece A standing d bits before the end of the message
// counts as A * x^d, which modulo the polynomial 11021h is A's high half times (x^(d+64) mod P)
// plus its low half times (x^d mod P), a product of under 80 bits. The CRC of the message is the
// CRC of what is left folded (16 bytes) and the bytes after it. Four pieces fold side by side, 64
// bytes a step, so the multiplications overlap; a 1K block takes a tenth of the table's time.
uint64_t x_power_mod(int d) {
  uint32_t r = 1;
  while (d--) {
    r <<= 1;
    if (r & 0x10000) r ^= 0x11021;
  }
  return r;
}

struct FoldKeys {
  uint64_t lo[4], hi[4];  // for d = 128, 256, 384, 512 bits
  FoldKeys() {
    for (int i = 0; i < 4; ++i) {
      lo[i] = x_power_mod(128 * (i + 1));
      hi[i] = x_power_mod(128 * (i + 1) + 64);
    }
  }
};
const FoldKeys fold_keys;

#define KVN_FOLD_TARGET __attribute__((target("pclmul,ssse3")))

KVN_FOLD_TARGET inline __m128i load_high_first(const uint8_t* at) {
  const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), reverse);
}

KVN_FOLD_TARGET inline __m128i fold_key(int i) {
  return _mm_set_epi64x(static_cast<long long>(fold_keys.hi[i]), static_cast<long long>(fold_keys.lo[i]));
}

KVN_FOLD_TARGET inline __m128i fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00));
}

KVN_FOLD_TARGET uint16_t crc16_folded(const uint8_t* p, size_t n) {
  const auto load = load_high_first;
  const auto key = fold_key;
  __m128i x0 = load(p), x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
  p += 64;
  n -= 64;
  const __m128i by512 = key(3);
  while (n >= 64) {
    x0 = _mm_xor_si128(fold(x0, by512), load(p));
    x1 = _mm_xor_si128(fold(x1, by512), load(p + 16));
    x2 = _mm_xor_si128(fold(x2, by512), load(p + 32));
    x3 = _mm_xor_si128(fold(x3, by512), load(p + 48));
    p += 64;
    n -= 64;
  }
  __m128i x = _mm_xor_si128(_mm_xor_si128(fold(x0, key(2)), fold(x1, key(1))), _mm_xor_si128(fold(x2, key(0)), x3));
  const __m128i by128 = key(0);
  while (n >= 16) {
    x = _mm_xor_si128(fold(x, by128), load(p));
    p += 16;
    n -= 16;
  }
  const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  alignas(16) uint8_t left[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(left), _mm_shuffle_epi8(x, reverse));
  return static_cast<uint16_t>(crc16_by_tables(crc16_by_tables(0, left, 16), p, n));
}

#undef KVN_FOLD_TARGET

const bool can_fold = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
}();

#endif

}  // namespace

uint16_t crc16(const uint8_t* data, size_t n) {
#if defined(__x86_64__)
  if (n >= 64 && can_fold) return crc16_folded(data, n);
#endif
  return static_cast<uint16_t>(crc16_by_tables(0, data, n));
}

uint8_t checksum8(const uint8_t* data, size_t n) {
  uint8_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + data[i]);
  return sum;
}

void xfer_reset(Transfer& t) {
  t.mode = 'X';
  t.stream = false;
  t.acks_owed = 0;
  t.block_size = 128;
  t.crc_mode = 0;
  t.snd = SendState{};
}

LineResult send_sync(Transfer& t) {
  progress_begin(t, true);
  t.snd.block_no = 1;
  t.snd.count = 0;
  t.snd.total = 0;
  t.block_size = t.mode == 'Y' ? kMaxBlock : 128;
  t.snd.failed = false;
  t.snd.failure = LineResult{};
  if (t.stream) {
    // A streamed transfer is not invited: the receiver is reading already, and the blocks wait in
    // the line until it takes them. Whatever came before (an invitation of the last plain
    // transfer, sent late) is stale.
    t.crc_mode = 1;
    t.block_size = kMaxBlock;
    while (t.acks_owed == 0 && com_char_ready(t.line)) com_getc(t.line);
    if (!com_carrier(t.line)) return LineResult::failure(LineStatus::carrier_lost, "No carrier");
    return {};
  }
  int stray = 0;
  for (;;) {
    int c = com_getc_timed(t.line, kSyncWait);
    if (is_invitation(c)) {
      // A receiver kept waiting sends one invitation every 3 s, alternating the mode it expects;
      // only the newest one tells what it reads now.
      while (com_char_ready(t.line)) {
        int next = com_getc(t.line);
        if (is_invitation(next)) c = next;
      }
    }
    if (c == kCrcInvite) {
      t.crc_mode = 1;
      debug_event(t.host, kDebugXymodem, "crc mode");
      return {};
    }
    if (c == kNak) {
      t.crc_mode = 0;
      t.block_size = 128;
      t.mode = 'X';
      debug_event(t.host, kDebugXymodem, "checksum mode");
      return {};
    }
    if (c == kCan) return LineResult::failure(LineStatus::cancelled, "Didn't Sync");
    if (c == -1) return LineResult::failure(LineStatus::timed_out, "Didn't Sync");
    if (++stray == kMaxStray) return LineResult::failure(LineStatus::too_many_errors, "Didn't Sync");
    com_purge_output(t.line);
  }
}

LineResult send_start(Transfer& t) {
  LineResult r = send_sync(t);
  if (r) return r;
  const char* reason = com_carrier(t.line) ? "Didn't Sync" : "No carrier";
  if (!com_carrier(t.line)) r.status = LineStatus::carrier_lost;
  r.reason = reason;
  t.snd.start_failure = reason;
  t.snd.failed = true;
  t.snd.failure = r;
  report_failure(t, LineStage::send_start, r);
  return r;
}

const char* send_failure_reason(const Transfer& t) { return t.snd.start_failure; }

namespace {

// A streamed block goes out behind the ones before it, which may still be in the transmit buffer:
// no purge, no wait. The receiver says nothing before the end unless it gives up (CAN).
int send_block_streamed(Transfer& t) {
  int length = build_frame(t);
  com_write_block(t.line, t.frame, length);
  progress_add(t, t.snd.count);
  t.snd.count = 0;
  ++t.snd.block_no;
  if (!com_carrier(t.line)) {
    fail(t, LineStatus::carrier_lost, "No carrier");
  } else {
    while (com_char_ready(t.line)) {
      int c = com_getc(t.line);
      if (c == kAck && t.acks_owed > 0) --t.acks_owed;
      if (c == kCan) fail(t, LineStatus::cancelled, "cancelled by the receiver");
    }
  }
  return t.snd.failed ? 0 : 1;
}

// The last data block padded, the length block, EOT, and the one answer (with those still owed
// for transfers before it), or none when `confirm` is false.
void finish_streamed(Transfer& t, bool confirm) {
  uint64_t total = t.snd.total;
  if (t.snd.count > 0) {
    if (t.snd.count < 128) t.block_size = 128;
    std::memset(t.buf + t.snd.count, kSub, static_cast<size_t>(t.block_size - t.snd.count));
    t.snd.count = t.block_size;
    if (!send_block_streamed(t)) return;
  }
  t.block_size = 128;
  std::memset(t.buf, 0, 128);
  std::memcpy(t.buf, kStreamLengthTag, sizeof kStreamLengthTag);
  for (int i = 0; i < 8; ++i) t.buf[4 + i] = static_cast<uint8_t>(total >> (8 * i));
  t.snd.count = 0;  // the length block is no data for the progress report
  if (!send_block_streamed(t)) return;
  send_control(t, kEot);
  ++t.acks_owed;
  if (!confirm) return;
  for (int stray = 0; stray < kMaxStray;) {
    int r = com_getc_timed(t.line, kAckWait);
    if (r == kAck) {
      if (--t.acks_owed == 0) return;
      continue;
    }
    if (r == kCan) return fail(t, LineStatus::cancelled, "cancelled by the receiver");
    if (r == kNak) return fail(t, LineStatus::too_many_errors, "the transfer was refused");
    if (r == -1) {
      if (!com_carrier(t.line)) return fail(t, LineStatus::carrier_lost, "No carrier");
      return fail(t, LineStatus::timed_out, "the end was not acknowledged");
    }
    ++stray;
  }
  fail(t, LineStatus::too_many_errors, "the end was not acknowledged");
}

}  // namespace

int send_block(Transfer& t) {
  if (t.snd.failed) return 0;
  if (t.stream) return send_block_streamed(t);
  com_purge_output(t.line);
  int length = build_frame(t);
  int r = -1;
  for (int sending = 0; sending < kMaxSendings; ++sending) {
    com_write_block(t.line, t.frame, length);
    r = com_getc_timed(t.line, kAckWait);
    if (r == kAck || r == kCan) break;
  }
  if (r == kAck) progress_add(t, t.snd.count);
  t.snd.count = 0;
  ++t.snd.block_no;
  if (r == kCan) fail(t, LineStatus::cancelled, "cancelled by the receiver");
  else if (r != kAck && !com_carrier(t.line)) fail(t, LineStatus::carrier_lost, "No carrier");
  else if (r != kAck) fail(t, LineStatus::too_many_errors, "block not acknowledged");
  return t.snd.failed ? 0 : 1;
}

// A failed transfer is not tested for carrier again: on a dead line every test costs half a
// second, and a message sent byte by byte would take hours to fall through.
int send_byte(Transfer& t, uint8_t b) {
  if (t.snd.failed) return 0;
  if (!com_carrier(t.line)) {
    fail(t, LineStatus::carrier_lost, "No carrier");
    return 0;
  }
  t.buf[t.snd.count++] = b;
  ++t.snd.total;
  if (t.snd.count == t.block_size) return send_block(t);
  return 1;
}

int send_bytes(Transfer& t, const uint8_t* data, size_t length) {
  if (t.snd.failed) return 0;
  if (!com_carrier(t.line)) {
    fail(t, LineStatus::carrier_lost, "No carrier");
    return 0;
  }
  t.snd.total += length;
  while (static_cast<size_t>(t.snd.count) + length >= static_cast<size_t>(t.block_size)) {
    size_t piece = static_cast<size_t>(t.block_size - t.snd.count);
    std::memcpy(t.buf + t.snd.count, data, piece);
    t.snd.count = t.block_size;
    if (!send_block(t)) return 0;
    data += piece;
    length -= piece;
  }
  std::memcpy(t.buf + t.snd.count, data, length);
  t.snd.count += static_cast<int>(length);
  return 1;
}

namespace {

LineResult finish(Transfer& t, bool confirm) {
  if (!t.snd.failed && t.stream) {
    finish_streamed(t, confirm);
    if (t.snd.failed) com_drain(t.line, kDrainWait);
  } else if (!t.snd.failed) {
    if (t.snd.count < 128) t.block_size = 128;
    while (t.snd.count != 0) {
      if (!send_byte(t, kSub)) break;
    }
    bool acknowledged = false;
    for (int sending = 0; sending < kMaxSendings && !acknowledged; ++sending) {
      send_control(t, kEot);
      acknowledged = com_getc_timed(t.line, kAckWait) == kAck;
      // A line that went before the EOT was answered leaves it open whether the receiver took
      // the transfer: the sender keeps what it sent, to send it again, rather than lose it.
      if (!acknowledged && !com_carrier(t.line)) {
        fail(t, LineStatus::carrier_lost, "No carrier");
        break;
      }
    }
  } else {
    com_drain(t.line, kDrainWait);
  }
  if (t.snd.failed) {
    report_failure(t, LineStage::send_end, t.snd.failure);
    return t.snd.failure;
  }
  return {};
}

}  // namespace

LineResult send_finish(Transfer& t) { return finish(t, true); }
LineResult send_finish_unconfirmed(Transfer& t) { return finish(t, false); }

LineResult send_file(Transfer& t, const std::string& name) {
  int fd = open_with_retries(name, OpenMode::read);
  if (fd < 0) {
    netlog_event(t.host, as_notice(kEvText), "send_file failed to open %s", name.c_str());
    return LineResult::failure(LineStatus::local_error, "cannot open the file");
  }
  long long size = file_size(fd);
  progress_next_file(t, name, size > 0 ? static_cast<uint64_t>(size) : 0);
  LineResult ok = send_start(t);
  if (ok) {
    // One carrier test per piece read, not per 128 bytes: the blocks come out the same.
    static uint8_t chunk[64 * 1024];
    long got;
    while ((got = read_some(fd, chunk, sizeof chunk)) > 0) {
      if (!send_bytes(t, chunk, static_cast<size_t>(got))) break;
    }
    if (got < 0 && !t.snd.failed) {
      // A read error is not the end of the file: an EOT now would pass a cut file off as whole.
      // CAN ends the receiver's side; the failed transfer then ends as any other.
      send_control(t, kCan);
      fail(t, LineStatus::local_error, "the file could not be read");
    }
    ok = send_finish(t);
  }
  close_file(fd);
  return ok;
}

}  // namespace kvn
