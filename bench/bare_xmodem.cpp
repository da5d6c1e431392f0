// The least a pair of programs can do to move a file by 1K CRC blocks over standard input and
// output, stop-and-wait: the receiver invites with 'C', each block is one write and its ACK one
// read, the EOT is answered. No time-outs, no retries, no driver: any surprise ends the program
// with a status of its own. transfer_bench starts two of them exactly as it starts two kvnxfer, so
// their time is what the protocol, the file, the CRC and two program starts cost on this machine,
// and ours against it is what our own code adds.
//
//   bare_xmodem send FILE | bare_xmodem receive FILE      (each other's input and output)
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "transfer/crc.h"

namespace {

constexpr uint8_t kStx = 0x02, kEot = 0x04, kAck = 0x06, kSub = 0x1A;
constexpr size_t kBlock = 1024, kFrame = 3 + kBlock + 2;
constexpr size_t kPiece = 1 << 20;  // the file is read and written in pieces this large

bool read_full(int fd, uint8_t* buf, size_t n) {
  for (size_t got = 0; got < n;) {
    ssize_t k = read(fd, buf + got, n - got);
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

bool write_full(int fd, const uint8_t* buf, size_t n) {
  for (size_t put = 0; put < n;) {
    ssize_t k = write(fd, buf + put, n - put);
    if (k <= 0) return false;
    put += static_cast<size_t>(k);
  }
  return true;
}

int send(const char* name) {
  int in = open(name, O_RDONLY);
  if (in < 0) return 2;
  uint8_t c = 0;
  do {
    if (read(0, &c, 1) != 1) return 3;
  } while (c != 'C');
  std::unique_ptr<uint8_t[]> piece(new uint8_t[kPiece]);
  uint8_t frame[kFrame];
  uint8_t number = 1;
  size_t at = 0, have = 0;
  for (;;) {
    if (at == have) {
      ssize_t n = read(in, piece.get(), kPiece);
      if (n < 0) return 4;
      if (n == 0) break;
      have = static_cast<size_t>(n);
      at = 0;
    }
    size_t take = have - at < kBlock ? have - at : kBlock;
    frame[0] = kStx;
    frame[1] = number;
    frame[2] = static_cast<uint8_t>(255 - number);
    std::memcpy(frame + 3, piece.get() + at, take);
    std::memset(frame + 3 + take, kSub, kBlock - take);
    at += take;
    uint16_t crc = kvn::crc16(frame + 3, kBlock);
    frame[3 + kBlock] = static_cast<uint8_t>(crc >> 8);
    frame[4 + kBlock] = static_cast<uint8_t>(crc);
    if (!write_full(1, frame, kFrame) || read(0, &c, 1) != 1 || c != kAck) return 5;
    ++number;
  }
  c = kEot;
  if (!write_full(1, &c, 1) || read(0, &c, 1) != 1 || c != kAck) return 6;
  close(in);
  return 0;
}

int receive(const char* name) {
  int out = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) return 2;
  std::unique_ptr<uint8_t[]> piece(new uint8_t[kPiece]);
  uint8_t frame[kFrame];
  uint8_t c = 'C', number = 1;
  size_t held = 0;
  if (!write_full(1, &c, 1)) return 3;
  for (;;) {
    ssize_t got = read(0, frame, kFrame);
    if (got <= 0) return 4;
    if (frame[0] == kEot && got == 1) break;
    if (frame[0] != kStx || !read_full(0, frame + got, kFrame - static_cast<size_t>(got))) return 5;
    if (frame[1] != number || frame[2] != 255 - number ||
        kvn::crc16(frame + 3, kBlock) != (frame[3 + kBlock] << 8 | frame[4 + kBlock]))
      return 6;
    std::memcpy(piece.get() + held, frame + 3, kBlock);
    held += kBlock;
    if (held == kPiece) {
      if (!write_full(out, piece.get(), held)) return 7;
      held = 0;
    }
    ++number;
    c = kAck;
    if (!write_full(1, &c, 1)) return 8;
  }
  // As our receiver does, the file is whole on disk before the EOT is answered.
  if (!write_full(out, piece.get(), held) || close(out) != 0) return 7;
  c = kAck;
  return write_full(1, &c, 1) ? 0 : 8;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 1;
  if (std::strcmp(argv[1], "send") == 0) return send(argv[2]);
  if (std::strcmp(argv[1], "receive") == 0) return receive(argv[2]);
  return 1;
}
