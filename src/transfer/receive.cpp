// The receiving end of a block transfer and the two file receivers built on it.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/host.h"
#include "common/netconfig.h"
#include "common/space.h"
#include "common/hostfiles.h"
#include "common/netlog.h"
#include "common/terminal_text.h"
#include "common/timekeeping.h"
#include "platform/platform.h"
#include "serial/driver.h"
#include "transfer/xmodem.h"

namespace kvn {

namespace {

constexpr uint16_t kBlockStartTenths = 1800;  // 180 s for each block to begin
constexpr int kByteWait = 3;                   // seconds for a header or check byte
constexpr int kDataWait = 45;                  // seconds for the data of a block
constexpr int kMaxBadBlocks = 10;
constexpr int kAckWait = 60;                   // seconds for an ACK still owed

struct Receiver {
  int n_i_s = 1;        // not yet in step with the sender: keep inviting
  int tries = 0;        // bad blocks since the last good one
  int last_block = 0;   // number of the last block accepted
  bool abort = false;   // the sink refused a block
  int firstchar = -1;
};

void send_control(Transfer& t, uint8_t b) { com_putc(t.line, b); }

// After a bad or repeated block the receiver drops what is still coming before it answers, so
// that the answer falls where the sender waits for it. The sender is done once the line has been
// quiet about as long as one frame of this block size takes at the line's pace, where the driver
// knows the pace: never under half a second, which covers a network's gaps, and never over the
// 3 s waited where the pace is unknown. The bytes on the line are the same either way.
constexpr int kMinQuietTenths = 5;

int drain_quiet_tenths(Transfer& t) {
  constexpr int kUnknownQuiet = kByteWait * 10 + 1;
  uint16_t pace10 = com_line_pace(t.line);  // speed / 10: bytes a second at 8N1
  if (pace10 == kPaceUnknown) return kUnknownQuiet;
  if (pace10 == kPaceUnlimited) return kMinQuietTenths;
  long frame = 3 + t.block_size + 2;
  long tenths = (frame * 10 + pace10 - 1) / pace10;
  if (tenths < kMinQuietTenths) return kMinQuietTenths;
  return tenths > kUnknownQuiet ? kUnknownQuiet : static_cast<int>(tenths);
}

void drain_input(Transfer& t) { com_drain_tenths(t.line, drain_quiet_tenths(t)); }

bool starts_block(int c) { return c == kSoh || c == kStx || c == kEot || c == kCan; }

void invite(Transfer& t, Receiver& r) {
  if (!r.n_i_s) return;
  if (t.crc_mode == 0) {
    t.crc_mode = 1;
    KVN_DEBUG_EVENT(t.host, kDebugXymodem, "trying crc mode");
    send_control(t, kCrcInvite);
  } else {
    t.crc_mode = 0;
    KVN_DEBUG_EVENT(t.host, kDebugXymodem, "trying checksum mode");
    send_control(t, kNak);
  }
}

// Waits for SOH, STX, EOT or CAN; otherwise carrier loss or the block timer run out. A
// byte just read shows the line alive, and the character wait tests the carrier itself before it
// waits, so the carrier is confirmed here only after a wait that gave nothing. The timer has all
// its time at its start: it is read only from the second round on (and for a trace).
LineResult wait_block_start(Transfer& t, Receiver& r) {
  Timer timer;
  start_timer(timer, kBlockStartTenths);
  for (bool first = true;; first = false) {
    if (r.firstchar == -1 && !com_carrier(t.line)) {
      return LineResult::failure(LineStatus::carrier_lost, "No carrier");
    }
    if (!first && time_left(timer) == 0) return LineResult::failure(LineStatus::timed_out, "no block began");
    invite(t, r);
    KVN_DEBUG_EVENT(t.host, kDebugXymodem, "waiting for firstchar n_i_s=%d tries=%d try_count=%d timer=%d",
                    r.n_i_s, r.tries, 0, static_cast<int>(time_left(timer)));
    r.firstchar = com_getc_timed(t.line, kByteWait);
    KVN_DEBUG_EVENT(t.host, kDebugXymodem, "firstchar=%d", r.firstchar);
    if (starts_block(r.firstchar)) return {};
  }
}

// An EOT is a whole message of its own: the sender then waits in silence for the answer. Bytes
// right behind it mean it was a damaged block header, and taking it would cut the file short.
// The wait is two byte times at the line's pace, in slices: at most five, more than a byte takes
// at 300 bps (and five where the pace is unknown). On a socket or a pipe two byte times are
// nothing: what the sender wrote with the EOT came with it, and a look at the descriptor, without
// waiting, takes in what it holds beyond the driver's buffer.
int eot_wait_slices(Transfer& t) {
  constexpr int kSliceMs = 10, kMostSlices = 5;
  uint16_t pace10 = com_line_pace(t.line);  // bytes a second
  if (pace10 == kPaceUnknown) return kMostSlices;
  if (pace10 == kPaceUnlimited) return 0;
  int two_bytes_ms = (2000 + pace10 - 1) / pace10;
  return std::clamp((two_bytes_ms + kSliceMs - 1) / kSliceMs, 1, kMostSlices);
}

bool eot_stands_alone(Transfer& t) {
  int slices = eot_wait_slices(t);
  for (int slice = 0; slice < slices; ++slice) {
    if (com_char_ready(t.line)) return false;
    give_up_slice();
  }
  if (slices == 0) wait_events(0);
  return !com_char_ready(t.line);
}

// Two bytes that follow each other on the line (block number and complement, the two CRC bytes)
// are fetched in one driver read; a byte that does not come within the wait reads as -1.
void read_pair(Transfer& t, int& first, int& second) {
  uint8_t pair[2];
  if (!com_read_block(t.line, kByteWait, pair, 2)) {
    first = second = -1;
    return;
  }
  first = pair[0];
  second = pair[1];
}

// The check of the data at `data`: `sent` when the frame came whole (the check bytes are there
// already), nullptr when they are still to be read.
bool block_check_good(Transfer& t, const uint8_t* data, int length, const uint8_t* sent) {
  if (t.crc_mode) {
    // Stepping the table over data and both received bytes ends in 0 exactly when they are the
    // data's CRC. A check byte that never came makes the block bad rather than standing in as
    // FFh: a block is taken only on the check the sender sent.
    uint16_t expect = crc16(data, static_cast<size_t>(length));
    KVN_DEBUG_EVENT(t.host, kDebugXymodem, "waiting for crc 1");
    int c1, c2;
    if (sent) {
      c1 = sent[0];
      c2 = sent[1];
    } else {
      read_pair(t, c1, c2);
    }
    if (c1 == -1) KVN_DEBUG_EVENT(t.host, kDebugXymodem, "crc1 == ERROR");
    KVN_DEBUG_EVENT(t.host, kDebugXymodem, "waiting for crc 2");
    if (c2 == -1) KVN_DEBUG_EVENT(t.host, kDebugXymodem, "crc2 == ERROR");
    return c1 != -1 && c2 != -1 && expect == (c1 << 8 | c2);
  }
  uint8_t sum = checksum8(data, static_cast<size_t>(length));
  KVN_DEBUG_EVENT(t.host, kDebugXymodem, "waiting for check");
  return (sent ? sent[0] : com_getc_timed(t.line, kByteWait)) == sum;
}

// Reads the block whose header byte was firstchar into `data` (two bytes before it and
// kMaxBlock + 2 after it may be written); true when it was bad. When the line holds the whole rest
// of the frame already (number, complement, data, check), it is taken in one copy, the number pair
// borrowing the two bytes before `data` (they are put back); otherwise each part is read with its
// own wait as it comes, so a frame cut short times out as it always did. Either way the same bytes
// are taken: a frame found bad leaves the rest of the line to the drain.
bool receive_block(Transfer& t, Receiver& r, BlockSink sink, uint8_t* data) {
  t.block_size = r.firstchar == kStx ? kMaxBlock : 128;
  r.n_i_s = 0;
  const int check_length = t.crc_mode ? 2 : 1;
  const uint8_t borrowed[2] = {data[-2], data[-1]};
  const bool whole = com_take_buffered(t.line, data - 2, 2 + t.block_size + check_length);
  int this_sector, this_complement;
  if (whole) {
    this_sector = data[-2];
    this_complement = data[-1];
    data[-2] = borrowed[0];
    data[-1] = borrowed[1];
  }
  KVN_DEBUG_EVENT(t.host, kDebugXymodem, "waiting for thisSector");
  if (!whole) read_pair(t, this_sector, this_complement);
  KVN_DEBUG_EVENT(t.host, kDebugXymodem, "thisSector=%d waiting for thisComp", this_sector);
  KVN_DEBUG_EVENT(t.host, kDebugXymodem, "thisComplement=%d", this_complement);
  if (this_sector + this_complement != 255) {
    KVN_DEBUG_EVENT(t.host, kDebugXymodem, "sector+complement != 0xff");
    return true;
  }
  int expected = (r.last_block + 1) % 256;
  if (this_sector == expected) {
    KVN_DEBUG_EVENT(t.host, kDebugXymodem, "waiting for a block %d long", t.block_size);
    if (!whole && !com_read_block(t.line, kDataWait, data, t.block_size)) {
      KVN_DEBUG_EVENT(t.host, kDebugXymodem, "Short block");
      return true;
    }
    if (!block_check_good(t, data, t.block_size, whole ? data + t.block_size : nullptr)) {
      KVN_DEBUG_EVENT(t.host, kDebugXymodem, "rcvd bad checksum on %d", this_sector);
      return true;
    }
    r.tries = 0;
    r.last_block = this_sector;
    if (sink(data, t.block_size) == -1) r.abort = true;
    if (!r.abort) {
      send_control(t, kAck);
      progress_add(t, t.block_size);
    }
    return false;
  }
  if (this_sector == r.last_block) {
    // The sender missed our ACK and sent the block again.
    KVN_DEBUG_EVENT(t.host, kDebugXymodem, "flushing resent sector");
    drain_input(t);
    send_control(t, kAck);
    return false;
  }
  KVN_DEBUG_EVENT(t.host, kDebugXymodem, "rcvd sector %d while looking for %d", this_sector, expected);
  return true;
}

// The second before the first invitation lets what this side sent last (the ACK of the previous
// transfer's EOT, a reply) leave before the purge. Where the driver sees the whole way out (a
// socket, a pipe), its output-empty status tells when that has happened, and the wait ends there;
// a serial port's modem may still hold bytes the driver cannot see, so there the whole second is
// waited. The bytes on the line and their order are the same either way. The wait is in the time
// slice, which keeps handing queued output to the line as a driver sends in the background.
void let_last_output_leave(Transfer& t) {
  bool seen_to_the_end = com_output_seen_to_the_end(t.line);
  Timer pause;
  start_timer(pause, 10);
  while (time_left(pause) && !stop_requested()) {
    if (seen_to_the_end && com_output_empty(t.line)) return;
    give_up_slice();
  }
}

// The sender's EOT has come: what the receiving side held back is written (`whole`) before the EOT
// is acknowledged, and the EOT stays unanswered when it cannot be.
LineResult keep_before_the_end(WholeCheck whole) {
  if (!whole || whole()) return {};
  return LineResult::failure(LineStatus::local_error, "the file could not be written");
}

LineResult receive_transfer(Transfer& t, BlockSink sink, WholeCheck whole, uint8_t* const* land) {
  Receiver r;
  t.crc_mode = 0;
  t.block_size = 128;
  let_last_output_leave(t);
  com_purge_output(t.line);
  for (;;) {
    if (LineResult started = wait_block_start(t, r); !started) return started;
    if (r.firstchar == kCan) break;
    bool bad = false;
    if (r.firstchar == kEot) {
      bad = !eot_stands_alone(t);
      if (bad) {
        r.firstchar = -1;
        r.n_i_s = 0;  // a sender is sending blocks: it keeps the mode it was invited to
      }
    } else {
      bad = receive_block(t, r, sink, land ? *land : t.frame + 3);
    }
    if (bad) {
      ++r.tries;
      KVN_DEBUG_EVENT(t.host, kDebugXymodem, "flushing rcv buffer after bad sector");
      drain_input(t);
      send_control(t, kNak);
    }
    if (r.firstchar == kEot || r.tries >= kMaxBadBlocks || r.abort) break;
  }
  if (r.firstchar == kEot && r.tries < kMaxBadBlocks) {
    if (LineResult kept = keep_before_the_end(whole); !kept) return kept;
    send_control(t, kAck);
    return {};
  }
  if (r.firstchar == kCan) return LineResult::failure(LineStatus::cancelled, "cancelled by the sender");
  if (r.abort) return LineResult::failure(LineStatus::refused, "a block was refused");
  return LineResult::failure(LineStatus::too_many_errors, "too many bad blocks");
}

// ---- streamed transfers --------------------------------------------------------------------------
// The last two good blocks are held back: the newest may be the length block, and the one before
// it the last data block, which is cut to the length before the sink sees it.
// A third slot takes the next frame while two are held, so that the frame can be read whole
// before the oldest goes to the sink. Each slot has the frame's number pair, data and CRC.
struct HeldBlocks {
  static constexpr int kSlots = 3;
  uint8_t frame[kSlots][2 + kMaxBlock + 2];
  int length[kSlots] = {};
  int count = 0;
  int oldest = 0;
  int newest() const { return (oldest + count - 1) % kSlots; }
  uint8_t* data(int slot) { return frame[slot] + 2; }
};

LineResult cancel_stream(Transfer& t, LineStatus status, const char* why) {
  const uint8_t can[2] = {kCan, kCan};
  com_write_block(t.line, can, 2);
  KVN_DEBUG_EVENT(t.host, kDebugXymodem, "stream cancelled: %s", why);
  return LineResult::failure(status, why);
}

bool is_length_block(const uint8_t* data, int length, uint64_t& total) {
  if (length != 128 || std::memcmp(data, kStreamLengthTag, sizeof kStreamLengthTag) != 0) return false;
  total = 0;
  for (int i = 7; i >= 0; --i) total = total << 8 | data[4 + i];
  return true;
}

// EOT: the newest block held is the length block; what is held before it goes to the sink, cut.
LineResult end_stream(Transfer& t, HeldBlocks& h, uint64_t delivered, BlockSink sink, WholeCheck whole) {
  uint64_t total = 0;
  int last = h.newest();
  if (h.count == 0 || !is_length_block(h.data(last), h.length[last], total)) {
    return cancel_stream(t, LineStatus::too_many_errors, "no length before the end");
  }
  if (h.count == 2) {
    int data = h.oldest;
    if (total <= delivered || total > delivered + static_cast<uint64_t>(h.length[data])) {
      return cancel_stream(t, LineStatus::too_many_errors, "the length does not fit the blocks");
    }
    if (sink(h.data(data), static_cast<int>(total - delivered)) == -1) {
      return cancel_stream(t, LineStatus::refused, "a block was refused");
    }
  } else if (total != delivered) {
    return cancel_stream(t, LineStatus::too_many_errors, "the length does not fit the blocks");
  }
  if (LineResult kept = keep_before_the_end(whole); !kept) {
    cancel_stream(t, kept.status, kept.reason);
    return kept;
  }
  send_control(t, kAck);
  return {};
}

// The ACKs of this side's unconfirmed transfers come before the peer's next transfer.
LineResult take_owed_acks(Transfer& t) {
  while (t.acks_owed > 0) {
    int c = com_getc_timed(t.line, kAckWait);
    if (c == kAck) {
      --t.acks_owed;
    } else if (c == kCan) {
      return LineResult::failure(LineStatus::cancelled, "cancelled by the receiver");
    } else if (c == -1) {
      if (!com_carrier(t.line)) return LineResult::failure(LineStatus::carrier_lost, "No carrier");
      return cancel_stream(t, LineStatus::timed_out, "an end was not acknowledged");
    } else if (c != kCrcInvite && c != kNak) {
      return cancel_stream(t, LineStatus::too_many_errors, "an end was not acknowledged");
    }
  }
  return {};
}

LineResult receive_stream(Transfer& t, BlockSink sink, WholeCheck whole) {
  if (LineResult owed = take_owed_acks(t); !owed) return owed;
  t.crc_mode = 1;
  HeldBlocks h;
  uint64_t delivered = 0;
  int expected = 1;
  bool begun = false;
  for (;;) {
    Timer timer;
    start_timer(timer, kBlockStartTenths);
    int c;
    for (;;) {
      c = com_getc_timed(t.line, kByteWait);
      if (c == kSoh || c == kStx || c == kEot || c == kCan) break;
      if (c == -1 && !com_carrier(t.line)) return LineResult::failure(LineStatus::carrier_lost, "No carrier");
      if (time_left(timer) == 0) return cancel_stream(t, LineStatus::timed_out, "no block began");
      // Before the first block a late invitation of the last plain transfer may still come;
      // between blocks a byte that starts none is damage.
      if (c != -1 && begun) return cancel_stream(t, LineStatus::too_many_errors, "a gap in the blocks");
    }
    if (c == kCan) return LineResult::failure(LineStatus::cancelled, "cancelled by the sender");
    if (c == kEot) return end_stream(t, h, delivered, sink, whole);
    begun = true;
    int size = c == kStx ? kMaxBlock : 128;
    t.block_size = size;
    // The rest of the frame in one piece when the line holds it all, else part by part, each
    // with its own wait.
    int slot = (h.oldest + h.count) % HeldBlocks::kSlots;
    uint8_t* frame = h.frame[slot];
    const bool whole = com_take_buffered(t.line, frame, 2 + size + 2);
    int number, complement;
    if (whole) {
      number = frame[0];
      complement = frame[1];
    } else {
      read_pair(t, number, complement);
    }
    if (number == -1 || number + complement != 255 || number != expected) {
      return cancel_stream(t, LineStatus::too_many_errors, "a block out of turn");
    }
    if (h.count == 2) {
      int oldest = h.oldest;
      if (sink(h.data(oldest), h.length[oldest]) == -1) {
        return cancel_stream(t, LineStatus::refused, "a block was refused");
      }
      delivered += static_cast<uint64_t>(h.length[oldest]);
      h.oldest = (h.oldest + 1) % HeldBlocks::kSlots;
      --h.count;
    }
    if (!whole && !com_read_block(t.line, kDataWait, h.data(slot), size)) {
      if (!com_carrier(t.line)) return LineResult::failure(LineStatus::carrier_lost, "No carrier");
      return cancel_stream(t, LineStatus::timed_out, "a short block");
    }
    int c1, c2;
    if (whole) {
      c1 = frame[2 + size];
      c2 = frame[3 + size];
    } else {
      read_pair(t, c1, c2);
    }
    if (c1 == -1 || c2 == -1 || crc16(h.data(slot), static_cast<size_t>(size)) != (c1 << 8 | c2)) {
      return cancel_stream(t, LineStatus::too_many_errors, "a bad block");
    }
    h.length[slot] = size;
    ++h.count;
    expected = (expected + 1) % 256;
    progress_add(t, size);
  }
}

// Received blocks are written in pieces of this size rather than one by one: a block is
// acknowledged once it is in memory, and the whole file is written before the EOT is. A megabyte
// takes ~2 % off a local transfer against 64 KB; a short transfer touches only the pages it fills.
constexpr size_t kWritePiece = 1024 * 1024;

// Receives into fd from offset `base`, at most `room` bytes: a transfer that would go beyond is
// stopped (the sender keeps what it sent, as after any failed transfer). A failure cuts the file
// back to `base` when `restore`. The first block is written at once, so a file that takes no
// data refuses that block, as it would unbuffered.
LineResult receive_into(Transfer& t, int fd, uint64_t base, bool restore, ReceiveReply reply,
                        const std::string& name, uint64_t room) {
  if (reply) reply(true);
  uint64_t at = base;
  bool write_failed = false, no_room_left = false, written = false;
  // The receiver puts each block straight after those held (`land`, with the room readfile asks
  // around it), so holding it costs no copy; a block handed in from elsewhere is copied there.
  std::unique_ptr<uint8_t[]> hold_space(new uint8_t[2 + kWritePiece + kMaxBlock + 2]);
  hold_space[0] = hold_space[1] = 0;  // what the first block's number pair borrows
  uint8_t* const hold = hold_space.get() + 2;
  size_t held = 0;
  uint8_t* land = hold;
  auto write_held = [&] {
    if (held == 0 || write_failed) return !write_failed;
    if (!write_exact_at(fd, at, hold, held)) {
      write_failed = true;
      return false;
    }
    at += held;
    held = 0;
    land = hold;
    written = true;
    return true;
  };
  auto sink = [&](const uint8_t* data, int length) {
    if (length < 0) return 1;
    if (at + held - base + static_cast<uint64_t>(length) > room) {
      netlog_event(t.host, as_notice(kEvText), "%s: no room for more than %llu bytes, stopped",
                   name.c_str(), static_cast<unsigned long long>(room));
      no_room_left = true;
      return -1;
    }
    if (data != hold + held) std::memcpy(hold + held, data, static_cast<size_t>(length));
    held += static_cast<size_t>(length);
    land = hold + held;
    if ((!written || held >= kWritePiece) && !write_held()) return -1;
    return 1;
  };
  LineResult result = readfile(t, sink, write_held, &land);
  if (write_failed) result = LineResult::failure(LineStatus::local_error, "the file could not be written");
  if (no_room_left) result = LineResult::failure(LineStatus::refused, "no room for more");
  if (!result && restore) truncate_file(fd, base);
  close_file(fd);
  return result;
}

// What a receipt into `name` may write: its own limit, and what the disk holds above the reserve.
uint64_t room_for(Host& host, const std::string& name, uint64_t limit) {
  return std::min(limit, receipt_allowance(host, name));
}

// A receipt that may not write a byte is refused before anything is made.
LineResult no_room(Host& host, const std::string& name, ReceiveReply reply) {
  reply(false);
  netlog_event(host, as_notice(kEvText), "%s: no room for it, refused (%lld KB free)", name.c_str(),
               free_kilobytes(name));
  return LineResult::failure(LineStatus::refused, "no room for it");
}

LineResult open_failed(Host& host, const std::string& name, ReceiveReply reply) {
  int err = errno;
  if (reply) reply(false);
  netlog_event(host, as_notice(kEvOpenFailed), "%s (%d)", name.c_str(), err);
  // The record keeps the number alone, as the host reads it; the console gets the reason too,
  // and the name as a terminal may show it (it holds the peer's file name).
  say_error("%s: %s\n", terminal_text(name).c_str(), error_text(err).c_str());
  return LineResult::failure(LineStatus::local_error, "the file could not be opened");
}

}  // namespace

// The block loops are in line here.
KVN_PER_BLOCK LineResult readfile(Transfer& t, BlockSink sink, WholeCheck whole, uint8_t* const* land) {
  progress_begin(t, false);
  LineResult result = !com_carrier(t.line) ? LineResult::failure(LineStatus::carrier_lost, "No carrier")
                      : t.stream     ? receive_stream(t, sink, whole)
                                     : receive_transfer(t, sink, whole, land);
  sink(nullptr, -1);
  KVN_DEBUG_EVENT(t.host, kDebugXymodem, "readfile done, ret=%d", result.ok() ? 1 : 0);
  if (!result) report_failure(t, LineStage::receive, result);
  return result;
}

LineResult rcv_block_file(Transfer& t, const std::string& name, ReceiveReply reply,
                          uint64_t limit) {
  progress_next_file(t, name, 0);
  uint64_t room = room_for(t.host, name, limit);
  if (room == 0 && reply) return no_room(t.host, name, reply);
  int fd = open_with_retries(name, OpenMode::create);
  if (fd < 0) return open_failed(t.host, name, reply);
  return receive_into(t, fd, 0, false, reply, name, room);
}

LineResult rcv_block_append(Transfer& t, const std::string& name, ReceiveReply reply,
                            uint64_t limit) {
  progress_next_file(t, name, 0);
  uint64_t room = room_for(t.host, name, limit);
  if (room == 0 && reply) return no_room(t.host, name, reply);
  int fd = open_with_retries(name, OpenMode::update);
  if (fd < 0 && errno == ENOENT) fd = open_with_retries(name, OpenMode::create);
  if (fd < 0) return open_failed(t.host, name, reply);
  long long length = file_size(fd);
  if (length < 0) {
    close_file(fd);
    return open_failed(t.host, name, reply);
  }
  return receive_into(t, fd, static_cast<uint64_t>(length), true, reply, name, room);
}

}  // namespace kvn
