// The host's two message files, krvnmsg.sys (rooms) and krvnmail.sys (mail), and the one message
// held in memory.
//
// Both files: a 17-byte header (MsgFileHeader), bytes 17..1023 not ours, then a circle of
// sectorCount sectors of 128 bytes; sector k lies at (k + 8) * 128 and the byte after the last
// sector is byte 0 of sector 0. A stored message is 0xFF, its number in decimal and a NUL, lettered
// fields (letter, value, NUL) and last the text field 'M'. Message numbers rise by one in file
// order, so the start byte the writer overwrites next belongs to message oldestMsg.
//
// Every operation works on the MessageFile its caller names: a Host's `msgs` (krvnmsg.sys) or
// `mail` (krvnmail.sys); cur_file picks the one of the current room.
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
// Owns: nothing of its own; the files and the message in memory are the Host's. The user log is
// msgbase/userlog.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/host.h"
#include "common/message_file.h"
#include "common/records.h"

namespace kvn {

void clear_message(MessageRecord& m);
// The text field a field letter names (A N O P R T X Q) and its size; nullptr for any other letter.
// The stored form and the network form use the same letters for these.
char* message_field(MessageRecord& m, int letter, size_t& size);

// The message in memory cleared, both files' buffers and read state back to those of a file just
// opened.
void msgbase_reset(Host& host);

// The file of the current room (host.cur_room): krvnmail.sys for room 1, krvnmsg.sys otherwise.
MessageFile& cur_file(Host& host);
// True when the file's header describes a circle that lies inside the file and a write position
// inside the circle; otherwise logs what is wrong (once per header seen) and returns false.
bool msg_file_usable(MessageFile& f);

// Positions the file's buffer at (sector, offset) and reads that sector. False (with a net log
// entry) when the file is unusable or the sector lies outside the circle.
bool msg_position(MessageFile& f, unsigned sector, unsigned offset);
int msg_getc(MessageFile& f);  // next byte of the file
void msg_putc(MessageFile& f, uint8_t c);
void msg_printf(MessageFile& f, const char* format, ...) __attribute__((format(printf, 2, 3)));
void msg_flush(MessageFile& f);
// Writes a header copy at offset 0 of its file and commits it.
void hdr_write(Host& host, int fd, const MsgFileHeader& h);  // a failure ends host's run
void hdr_write(MessageFile& f);  // the file's own header copy
// Re-reads the headers from disk: both files', or one file's.
void hdr_reload(Host& host);
void hdr_reload(MessageFile& f);

// Reads one stored message from the file's position into m. False when there is none (no start
// byte within one circle, a read error, an unusable file).
bool msg_read(MessageFile& f, MessageRecord& m);
// Positions at `sector` and reads messages into m until number msgNo is there or the sector is
// left. The caller compares m.msgNo with msgNo; on any failure m.msgNo is 0.
void msg_find(MessageFile& f, MessageRecord& m, uint32_t msgNo, unsigned sector);

// The room list length of host.roombuf. A msg_count outside 1..256 is logged and repaired to 256
// in roombuf (the full list: nothing written outside the record, no locator dropped).
int room_msg_count(Host& host);
void note_room(Host& host);  // refreshes roomtab[cur_room] from roombuf
void room_save(Host& host);  // note_room, then roombuf back to krvnroom.sys (crash 0x303)
// When another writer has stored in cur_room since roombuf was read (its list on disk holds a newer
// message), roombuf takes that list and high, so what it links or saves goes onto it, not over it.
// room_save does it first; msg_link does it under the message file's lock.
void room_take_stored_list(Host& host);

// Makes `room` the current room of the host for one scope (the room before saved first when
// save_before) and the room before it current again at the end of the scope. Nothing is put back
// while an end of the run unwinds: the run ends with the room it was in, as it always has.
class RoomVisit {
 public:
  RoomVisit(Host& host, int room, bool save_before = true);
  ~RoomVisit();
  RoomVisit(const RoomVisit&) = delete;
  RoomVisit& operator=(const RoomVisit&) = delete;

 private:
  Host& host_;
  int held_;
  bool moved_;
  int unwinding_;
};

}  // namespace kvn
