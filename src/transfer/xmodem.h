// Block transfers: XMODEM (128-byte blocks) and the 1K block form (1024-byte blocks), checksum or
// CRC-16, one block acknowledged at a time. Every command, reply and file between two networkers
// travels this way.
//
// Owns: xfer_mode, the block buffer xfer_buf, block_size and crc_mode (shared by the receiving and
// the sending end, which never run at the same time), the sender's state and the reason its last
// start failed, xfer_progress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kvn {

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

// Block size of this side's next sends: 'Y' 1024 bytes, 'X' 128 bytes.
extern char xfer_mode;
extern uint8_t xfer_buf[kMaxBlock];
extern int block_size;  // 128 or 1024, of the current transfer
extern int crc_mode;    // 1 CRC-16, 0 arithmetic checksum

// Called with the data bytes of every block delivered to a sink or acknowledged by the receiver
// (kvnxfer's progress line); null by default.
extern void (*xfer_progress)(int bytes);

// The progress of each transfer goes to the call reporter (common/callstate.h): a transfer starts
// its count with progress_begin and adds every block delivered or acknowledged. A file sender or
// receiver names the file (and its size, when known) for the next transfer first.
void progress_next_file(const std::string& name, uint64_t total);
void progress_begin(bool sending);
void progress_add(int bytes);

// xfer_mode 'X', CRC mode off, the sender idle with no failure reason.
void xfer_reset();

// CRC-16/XMODEM: polynomial 1021h, initial 0, no reflection, no final XOR.
extern const uint16_t crc_table[256];
inline uint16_t crc_step(uint16_t crc, uint8_t b) {
  return static_cast<uint16_t>(((crc << 8) ^ crc_table[crc >> 8]) ^ b);
}
uint16_t crc16(const uint8_t* data, size_t n);  // the check a sender puts after the data
// The arithmetic checksum of the checksum mode: the sum of the data bytes, modulo 256.
uint8_t checksum8(const uint8_t* data, size_t n);

// ---- receiving -----------------------------------------------------------------------------------
// Called once for every new good block (data, 128 or 1024) and once at the very end, whatever the
// outcome, with (nullptr, -1). Returning -1 from a data call aborts the transfer.
using BlockSink = std::function<int(const uint8_t* data, int length)>;

// 1 when the whole transfer arrived and its EOT was acknowledged; 0 otherwise, and the line has
// then been hung up.
int readfile(const BlockSink& sink);
// The received blocks written to `name` (created or emptied / appended to), padding included. A
// failed append cuts the file back to its former length.
// A receive that answers a peer's command hands in `reply`, called once the file is open (true) or
// could not be opened (false, before the event is logged; nothing is received then).
using ReceiveReply = void (*)(bool opened);
int rcv_block_file(const std::string& name, ReceiveReply reply = nullptr);
int rcv_block_append(const std::string& name, ReceiveReply reply = nullptr);

// ---- sending ---------------------------------------------------------------------------------------
// send_start, any number of send_byte / send_bytes, send_finish. After a failure every later call
// of the transfer does nothing and returns 0; a failed start or finish has hung up the line, and a
// failed start leaves its reason ("Didn't Sync", "No carrier") in send_failure_reason().
int send_sync();
int send_start();
const char* send_failure_reason();
int send_byte(uint8_t b);
int send_bytes(const uint8_t* data, size_t length);
int send_block();
int send_finish();
int send_file(const std::string& name);

}  // namespace kvn
