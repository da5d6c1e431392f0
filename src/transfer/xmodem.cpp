// The shared block state, the CRC, and the sending end of a block transfer.
#include "transfer/xmodem.h"

#include <cstring>
#include <memory>

#include "common/callstate.h"
#include "common/host.h"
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

// Only a reporter reads the count's time: without one the block costs no clock reading.
KVN_PER_BLOCK void progress_add(Transfer& t, int bytes) {
  t.count.bytes += static_cast<uint64_t>(bytes > 0 ? bytes : 0);
  if (!t.host.reporter) return;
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

void put_block_check(Transfer& t, const uint8_t* data, uint8_t* at) {
  if (t.crc_mode) {
    uint16_t crc = crc16(data, static_cast<size_t>(t.block_size));
    at[0] = static_cast<uint8_t>(crc >> 8);
    at[1] = static_cast<uint8_t>(crc);
  } else {
    at[0] = checksum8(data, static_cast<size_t>(t.block_size));
  }
}

// Header, number, complement, data and check leave in one driver write: the block is on the
// line whole, as the receiver reads it. The data is in the frame already, from frame + 3 (t.buf
// in t.frame, or a block of a file's piece where it was read).
[[gnu::always_inline]] inline int build_frame(Transfer& t, uint8_t* frame) {
  frame[0] = t.block_size == kMaxBlock ? kStx : kSoh;
  frame[1] = t.snd.block_no;
  frame[2] = static_cast<uint8_t>(255 - t.snd.block_no);
  put_block_check(t, frame + 3, frame + 3 + t.block_size);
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
      KVN_DEBUG_EVENT(t.host, kDebugXymodem, "crc mode");
      return {};
    }
    if (c == kNak) {
      t.crc_mode = 0;
      t.block_size = 128;
      t.mode = 'X';
      KVN_DEBUG_EVENT(t.host, kDebugXymodem, "checksum mode");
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
int send_block_streamed(Transfer& t, uint8_t* frame) {
  int length = build_frame(t, frame);
  com_write_block(t.line, frame, length);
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
    if (!send_block_streamed(t, t.frame)) return;
  }
  t.block_size = 128;
  std::memset(t.buf, 0, 128);
  std::memcpy(t.buf, kStreamLengthTag, sizeof kStreamLengthTag);
  for (int i = 0; i < 8; ++i) t.buf[4 + i] = static_cast<uint8_t>(total >> (8 * i));
  t.snd.count = 0;  // the length block is no data for the progress report
  if (!send_block_streamed(t, t.frame)) return;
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

// The block of t.snd.count == t.block_size bytes whose data lies at frame + 3.
KVN_PER_BLOCK int send_frame(Transfer& t, uint8_t* frame) {
  if (t.snd.failed) return 0;
  if (t.stream) return send_block_streamed(t, frame);
  com_purge_output(t.line);
  int length = build_frame(t, frame);
  int r = -1;
  for (int sending = 0; sending < kMaxSendings; ++sending) {
    com_write_block(t.line, frame, length);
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

}  // namespace

int send_block(Transfer& t) { return send_frame(t, t.frame); }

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

namespace {

// send_bytes after its carrier test and count.
int add_bytes(Transfer& t, const uint8_t* data, size_t length) {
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

}  // namespace

KVN_PER_BLOCK int send_bytes(Transfer& t, const uint8_t* data, size_t length) {
  if (t.snd.failed) return 0;
  if (!com_carrier(t.line)) {
    fail(t, LineStatus::carrier_lost, "No carrier");
    return 0;
  }
  t.snd.total += length;
  return add_bytes(t, data, length);
}

namespace {

// Room a file's piece keeps before and after its bytes, so that each of its whole blocks is
// framed where it lies (header before, check after) instead of being copied into t.buf.
constexpr size_t kFrameBefore = 3, kFrameAfter = 2;

// send_bytes for `length` bytes at `data`, which has kFrameBefore bytes before it and
// kFrameAfter after it to write on. The bytes before a block are the last block's, sent already;
// the check after a block covers the next block's first bytes until that block is sent, so they
// are put back.
int send_piece(Transfer& t, uint8_t* data, size_t length) {
  if (t.snd.failed) return 0;
  if (!com_carrier(t.line)) {
    fail(t, LineStatus::carrier_lost, "No carrier");
    return 0;
  }
  t.snd.total += length;
  size_t block = static_cast<size_t>(t.block_size);
  while (t.snd.count == 0 && length >= block) {
    uint8_t after[kFrameAfter];
    std::memcpy(after, data + block, kFrameAfter);
    t.snd.count = t.block_size;
    int sent = send_frame(t, data - kFrameBefore);
    std::memcpy(data + block, after, kFrameAfter);
    if (!sent) return 0;
    data += block;
    length -= block;
  }
  return add_bytes(t, data, length);
}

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

KVN_PER_BLOCK LineResult send_file(Transfer& t, const std::string& name) {
  int fd = open_with_retries(name, OpenMode::read);
  if (fd < 0) {
    netlog_event(t.host, as_notice(kEvText), "send_file failed to open %s", name.c_str());
    return LineResult::failure(LineStatus::local_error, "cannot open the file");
  }
  long long size = file_size(fd);
  progress_next_file(t, name, size > 0 ? static_cast<uint64_t>(size) : 0);
  LineResult ok = send_start(t);
  if (ok) {
    // One carrier test per piece read, not per 128 bytes: the blocks come out the same. The piece
    // is the transfer's own: two calls in one process may send files at once.
    constexpr size_t kPiece = 64 * 1024;
    std::unique_ptr<uint8_t[]> chunk(new uint8_t[kFrameBefore + kPiece + kFrameAfter]);
    uint8_t* piece = chunk.get() + kFrameBefore;
    long got;
    while ((got = read_some(fd, piece, kPiece)) > 0) {
      if (!send_piece(t, piece, static_cast<size_t>(got))) break;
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
