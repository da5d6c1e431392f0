// Block transfers: XMODEM (128-byte blocks) and the 1K block form (1024-byte blocks), checksum or
// CRC-16, one block acknowledged at a time. Every command, reply and file between two networkers
// travels this way.
//
// Owns: nothing process-wide. A Transfer holds one line and its block state: the line (serial/
// driver.h), the block size of this
// side's next sends, the block buffer, the block size and check mode of the current transfer
// (shared by the receiving and the sending end, which never run at the same time), the sender's
// state and the reason its last start failed, and the progress count. Each function takes the
// Transfer it works on: a call's own (exchange/call.h), or one of kvnxfer's. Its traces and
// failures go to the net log of the Host it was made for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "common/callstate.h"
#include "common/function_ref.h"
#include "serial/driver.h"
#include "transfer/crc.h"
#include "transfer/result.h"

namespace kvn {

struct Host;

enum XferByte : uint8_t {
  kSoh = 0x01,
  kStx = 0x02,
  kEot = 0x04,
  kAck = 0x06,
  kNak = 0x15,
  kCan = 0x18,
  kCrcInvite = 'C',
  kSub = 0x1A,
};

constexpr int kMaxBlock = 1024;

struct SendState {
  int count = 0;         // bytes in the block buffer
  uint64_t total = 0;    // data bytes handed in (a streamed transfer's exact length)
  uint8_t block_no = 1;  // number of the next block
  bool failed = false;
  LineResult failure;    // why, once failed
  const char* start_failure = "";
};

struct Transfer {
  // The line is the one log_host's configuration names (serial/driver.h); its owner may give it
  // another.
  explicit Transfer(Host& log_host) : host(log_host), line(host_line(log_host)) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Whose net log the transfer's traces and notices go to, and whose files it receives into.
  Host& host;
  // The line every block of this Transfer goes by: its driver port, carrier port, answer bound.
  ComLine line;
  char mode = 'X';         // block size of this side's next sends: 'Y' 1024 bytes, 'X' 128 bytes
  // Streaming, agreed for the rest of a call between two of our nodes on a reliable line: every
  // transfer goes without invitation, its 1024-byte CRC blocks back to back with no ACK between
  // them, then a length block and EOT, answered by one ACK. The receiver cancels on the first bad
  // block, gap or time-out, and the transfer fails as any other.
  bool stream = false;
  // Streamed transfers this side ended without waiting for their ACK (send_finish_unconfirmed):
  // the next transfer on the line takes those ACKs first.
  int acks_owed = 0;
  // Header, number, complement, data and check of the block being sent, for one driver write; a
  // plain receive reads each block's data into the same place unless its sink names another.
  uint8_t frame[3 + kMaxBlock + 2] = {};
  // The block buffer: the data of the frame, so that a block is sent without a copy into it.
  uint8_t* const buf = frame + 3;
  int block_size = 128;    // 128 or 1024, of the current transfer
  int crc_mode = 0;        // 1 CRC-16, 0 arithmetic checksum
  SendState snd;
  // Told of every failed receive, failed send start and failed send end (transfer/result.h): the
  // transfer itself neither logs it nor hangs the line up.
  LineFailed on_failure = nullptr;
  // The count of the current transfer for the call reporter of `host` (kvnxfer's progress line,
  // the networker's call state), and the file (and its size, 0 when not known) the next one moves.
  TransferProgress count;
  uint32_t count_start = 0;
  std::string next_name;
  uint64_t next_total = 0;
};

// Tells t's owner of a failure (nothing when it installed no on_failure).
inline void report_failure(Transfer& t, LineStage stage, const LineResult& why) {
  if (t.on_failure) t.on_failure(t, stage, why);
}

// The length block that ends a streamed transfer: 128 bytes, "KVNL", then the transfer's exact
// length in bytes (8 bytes, least significant first), then zeros. It is always the last block
// before the EOT; the data block before it is cut to that length.
constexpr uint8_t kStreamLengthTag[4] = {'K', 'V', 'N', 'L'};

// Mode 'X', not streaming, CRC mode off, the sender idle with no failure
// reason; the line and the owner's on_failure stay.
void xfer_reset(Transfer& t);

// The progress of each transfer goes to the call reporter (common/callstate.h): a transfer starts
// its count with progress_begin and adds every block delivered or acknowledged. A file sender or
// receiver names the file (and its size, when known) for the next transfer first.
void progress_next_file(Transfer& t, const std::string& name, uint64_t total);
void progress_begin(Transfer& t, bool sending);
void progress_add(Transfer& t, int bytes);

// ---- receiving -----------------------------------------------------------------------------------
// Called once for every new good block (data, 128 or 1024) and once at the very end, whatever the
// outcome, with (nullptr, -1). Returning -1 from a data call aborts the transfer. A view: the
// callable (most often a lambda written in the call) lives as long as the transfer.
using BlockSink = FunctionRef<int(const uint8_t* data, int length)>;

// ok when the whole transfer arrived and its EOT was acknowledged; otherwise what went wrong, told to
// on_failure (receive) first.
// Called once the sender's EOT has come, before it is acknowledged: a receiver that holds blocks
// back writes them now. False leaves the EOT unanswered and fails the transfer (a local_error).
using WholeCheck = FunctionRef<bool()>;
// A sink that holds blocks may name where it wants the next one put (`*land`, read before each
// block; the two bytes before it and kMaxBlock + 2 after it may be written, and the two before are
// put back): a plain transfer then reads each block there and hands the sink that pointer, which
// spares it a copy. Blocks may still come from elsewhere (a streamed transfer's are held apart).
LineResult readfile(Transfer& t, BlockSink sink, WholeCheck whole = nullptr,
                    uint8_t* const* land = nullptr);
// The received blocks written to `name` (created or emptied / appended to), padding included, in
// large pieces; all of it is in the file before the EOT is acknowledged. A failed append cuts the
// file back to its former length.
// A receive that answers a peer's command hands in `reply`, called once the file is open (true) or
// could not be opened (false, before the event is logged; nothing is received then).
// A receipt writes at most `limit` bytes, and never into the disk's reserve (common/space.h): a
// transfer that would go beyond is stopped, as a failed one; one that may not write a byte is
// refused before anything is made when it answers a command.
using ReceiveReply = std::function<void(bool opened)>;
constexpr uint64_t kNoReceiptLimit = UINT64_MAX;
// A file that cannot be opened or written is a local_error; one stopped or refused for want of
// room is refused.
LineResult rcv_block_file(Transfer& t, const std::string& name, ReceiveReply reply = nullptr,
                          uint64_t limit = kNoReceiptLimit);
LineResult rcv_block_append(Transfer& t, const std::string& name, ReceiveReply reply = nullptr,
                            uint64_t limit = kNoReceiptLimit);

// ---- sending ---------------------------------------------------------------------------------------
// send_start, any number of send_byte / send_bytes, send_finish. After a failure every later call
// of the transfer does nothing and returns 0; a failed start and a failed finish are told to
// on_failure (send_start with the reason, send_end), and a failed start leaves its reason ("Didn't
// Sync", "No carrier") in send_failure_reason(). The result of send_finish says why the transfer
// failed, wherever it failed.
LineResult send_sync(Transfer& t);
LineResult send_start(Transfer& t);
const char* send_failure_reason(const Transfer& t);
int send_byte(Transfer& t, uint8_t b);
int send_bytes(Transfer& t, const uint8_t* data, size_t length);
int send_block(Transfer& t);
LineResult send_finish(Transfer& t);
// As send_finish, but a streamed transfer does not wait for its ACK: the ACK is owed, and the next
// transfer (either way) takes it before its own, failing when it does not come. For a transfer
// whose sender decides nothing on its outcome (a reply, an offer, the identification, an end
// without reply): the round trip its ACK would cost goes to the next transfer instead.
LineResult send_finish_unconfirmed(Transfer& t);
LineResult send_file(Transfer& t, const std::string& name);

}  // namespace kvn
