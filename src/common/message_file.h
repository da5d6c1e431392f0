// The layout of the host's two message files, krvnmsg.sys (rooms) and krvnmail.sys (mail), the one
// message held in memory, and what the networker holds of each open message file.
//
//   bytes 0..16      MsgFileHeader (common/records.h)
//   bytes 17..1023   not ours
//   from 1024        a circle of sectorCount sectors of 128 bytes: sector k at (k + 8) * 128; the
//                    byte after the last sector is byte 0 of sector 0
// A stored message is 0xFF, its number in decimal and a NUL, lettered fields (letter, value, NUL)
// and last the text field 'M'. The operations on these are in msgbase/msgfile.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/records.h"

namespace kvn {

constexpr size_t kSectorSize = 128;
constexpr uint64_t kAreaStart = 8;                        // sectors before sector 0
constexpr uint64_t kAreaOffset = kAreaStart * kSectorSize;  // the byte where sector 0 starts
constexpr uint8_t kMsgStart = 0xFF;
// Sectors read ahead of a reader: a read sequence takes the sectors that follow in one call.
constexpr unsigned kAheadSectors = 16;

// The one message in memory: the fields of a stored or network message. A char[n] field holds at
// most n - 1 characters.
struct MessageRecord {
  static constexpr size_t kTextSize = 8192;
  static constexpr size_t kNameSize = 20;
  static constexpr size_t kPathSize = 128;
  char text[kTextSize];
  uint8_t anonymous;  // bit 0
  uint32_t srcId;     // the number the message has on the node where it was written
  uint32_t msgNo;     // its number in this base (set only when read from the base)
  uint16_t date;      // day number
  uint16_t time;      // time code
  char author[kNameSize];
  char nodeName[kNameSize];
  char orig_id[kNameSize];
  char room[kNameSize];
  char to[kNameSize];
  char Q[kNameSize];
  char X[kNameSize];
  char path[kPathSize];  // carried by the network form only, never stored in the base
};

struct SectorBuffer {
  uint8_t data[kSectorSize];
  uint16_t offset;  // next byte to read or write: the cursor
  uint16_t sector;  // the sector held in data
};

// One open message file: its descriptor, its header copy, the sector buffer with its cursor and
// pushback byte, the sectors read ahead and the read sequence's state. A Host holds two, `msgs`
// and `mail`; the caller says which one an operation works on.
struct Host;
struct MessageFile {
  MessageFile(const char* file_name, Host& owner) : name(file_name), host(owner) {}
  MessageFile(const MessageFile&) = delete;
  MessageFile& operator=(const MessageFile&) = delete;
  const char* name;  // "krvnmsg.sys" or "krvnmail.sys", as the log texts call it
  Host& host;        // whose file it is: its damage and failures go to that host's net log
  int fd = -1;
  MsgFileHeader hdr;
  SectorBuffer sect{};
  uint8_t pushback = 0;  // 0 when empty; only 0xFF is ever pushed back
  // Sectors ahead of the reader; every positioning and every write drops them, so what a read
  // sequence sees is never older than its msg_position.
  uint8_t ahead[kAheadSectors * kSectorSize]{};
  unsigned ahead_first = 0, ahead_count = 0;
  int ahead_fd = -1;  // the descriptor they were read from
  // Set when a sector could not be read while reading; the read sequence then stops.
  bool read_broken = false;
  // Bytes msg_read may still take: one full circle, so a file without a start byte or a value
  // without a NUL cannot keep it reading forever.
  long budget = 0;
  bool budget_set = false;
  // The last damaged header reported, so a bad file is logged once, not on every read.
  MsgFileHeader reported_bad;
  bool reported_any = false;
  // A store holds the lock on the whole file from msg_store to the end of msg_link.
  bool store_locked = false;
  // Back to the state of a file just opened (descriptor and header kept).
  void reset_state() {
    sect = SectorBuffer{};
    pushback = 0;
    ahead_first = ahead_count = 0;
    ahead_fd = -1;
    read_broken = false;
    budget = 0;
    budget_set = false;
    reported_any = false;
  }
};

}  // namespace kvn
