// The host's two message files, krvnmsg.sys (rooms) and krvnmail.sys (mail), and the one message
// held in memory.
//
// Both files: a 17-byte header (MsgFileHeader), bytes 17..1023 not ours, then a circle of
// sectorCount sectors of 128 bytes; sector k lies at (k + 8) * 128 and the byte after the last
// sector is byte 0 of sector 0. A stored message is 0xFF, its number in decimal and a NUL, lettered
// fields (letter, value, NUL) and last the text field 'M'. Message numbers rise by one in file
// order, so the start byte the writer overwrites next belongs to message oldestMsg.
//
// Which file an operation touches follows cur_room: room 1 (Mail) is krvnmail.sys with mail_hdr,
// any other room krvnmsg.sys with msg_hdr. The descriptors are host_files.msg and host_files.mail.
//
// Damaged files never stop the networker or make it touch bytes outside the circle; each case is
// a net log entry (type 40) and is treated so:
//   sectorCount 0, or more sectors than the file holds: the file is unusable (logged once per
//     header seen): reads find nothing (msgNo 0), msg_store refuses and returns false.
//   write position outside the circle: msg_store refuses.
//   a locator whose sector lies outside the circle, or a sector that cannot be read: nothing is
//     found; the read sequence stops.
//   no start byte anywhere: the search gives up after one full circle.
//   a value without its NUL: it ends at the next start byte, which begins the next message, or
//     after one full circle.
//   a room list length outside 1..256: see room_msg_count.
//   a message longer than the whole circle: its text is cut so it cannot overwrite its own start.
//
// Durability: every sector and header write goes to the kernel at once; a store commits the file
// once its last sector is written (msg_flush) and again with its final header (hdr_write), so the
// sectors are on disk before the header that makes them part of the base. A commit after every
// sector as well would cost about three times the store rate (see bench/msgbase_store.cpp).
//
// Owns: msgbuf (the message record), sectbuf and its pushback byte. The user log is msgbase/userlog.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/records.h"

namespace kvn {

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
extern MessageRecord msgbuf;
void clear_message(MessageRecord& m);
// The text field a field letter names (A N O P R T X Q) and its size; nullptr for any other letter.
// The stored form and the network form use the same letters for these.
char* message_field(MessageRecord& m, int letter, size_t& size);

constexpr size_t kSectorSize = 128;
constexpr uint8_t kMsgStart = 0xFF;

struct SectorBuffer {
  uint8_t data[kSectorSize];
  uint16_t offset;  // next byte to read or write
  uint16_t sector;  // the sector held in data
};
extern SectorBuffer sectbuf;
extern uint8_t pushback;  // 0 when empty; only 0xFF is ever pushed back

void msgbase_reset();

// The file of the current room and its header copy.
int cur_msg_fd();
MsgFileHeader& cur_hdr();
const char* cur_msg_name();
// True when the current file's header describes a circle that lies inside the file and a write
// position inside the circle; otherwise logs what is wrong (once per header seen) and returns
// false.
bool msg_file_usable();

// Positions the buffer at (sector, offset) of the current file and reads that sector. False (with a
// net log entry) when the file is unusable or the sector lies outside the circle.
bool msg_position(unsigned sector, unsigned offset);
int msg_getc();                          // next byte of the current file
void msg_putc(uint8_t c);
void msg_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void msg_flush();
// Writes a header copy at offset 0 of its file and commits it.
void hdr_write(int fd, const MsgFileHeader& h);
// Writes the header of the current file back.
void cur_hdr_write();
// Re-reads both headers from disk.
void hdr_reload();
// Re-reads the current file's header from disk.
void cur_hdr_reload();

// Reads one stored message from the buffer's position into msgbuf. False when there is none (no
// start byte within one circle, a read error, an unusable file).
bool msg_read();
// Positions at `sector` and reads messages until number msgNo is in msgbuf or the sector is left.
// The caller compares msgbuf.msgNo with msgNo; on any failure msgbuf.msgNo is 0.
void msg_find(uint32_t msgNo, unsigned sector);

// The room list length of roombuf. A msg_count outside 1..256 is logged and repaired to 256 in
// roombuf (the full list: nothing written outside the record, no locator dropped).
int room_msg_count();
void note_room();  // refreshes roomtab[cur_room] from roombuf
void room_save();  // note_room, then roombuf back to krvnroom.sys (crash 0x303)
// When another writer has stored in cur_room since roombuf was read (its list on disk holds a newer
// message), roombuf takes that list and high, so what it links or saves goes onto it, not over it.
// room_save does it first; msg_link does it under the message file's lock.
void room_take_stored_list();

// Makes `room` the current room for one scope (the room before saved first when save_before) and
// the room before it current again at the end of the scope. Nothing is put back while an end of
// the run unwinds: the run ends with the room it was in, as it always has.
class RoomVisit {
 public:
  explicit RoomVisit(int room, bool save_before = true);
  ~RoomVisit();
  RoomVisit(const RoomVisit&) = delete;
  RoomVisit& operator=(const RoomVisit&) = delete;

 private:
  int held_;
  bool moved_;
  int unwinding_;
};

}  // namespace kvn
