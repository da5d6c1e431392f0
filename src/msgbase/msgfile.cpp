// The sector buffer over the two circular message files, and reading stored messages.
#include "msgbase/msgfile.h"
#include "msgbase/netformat.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "common/hostfiles.h"
#include "common/netlog.h"
#include "common/tables.h"
#include "platform/platform.h"

namespace kvn {

MessageRecord msgbuf;
SectorBuffer sectbuf;
uint8_t pushback = 0;

namespace {

constexpr uint64_t kAreaStart = 8;  // sectors before sector 0 (the header block)

// The last damaged header reported per file, so a bad file is logged once, not on every read.
MsgFileHeader reported_bad[2];
bool reported_any[2] = {false, false};
// Set when a sector could not be read while reading; the read sequence then stops.
bool read_broken = false;
// Bytes msg_read may still take: one full circle, so a file without a start byte or a value
// without a NUL cannot keep it reading forever.
long budget = 0;
bool budget_set = false;

uint64_t sector_pos(unsigned sector) { return (kAreaStart + sector) * kSectorSize; }

int file_slot() { return cur_room == 1 ? 1 : 0; }

// Log texts stay within the 62 characters a net log record keeps.
void report_bad_header(const char* what) {
  int i = file_slot();
  const MsgFileHeader& h = cur_hdr();
  if (reported_any[i] && reported_bad[i].b == h.b) return;
  reported_any[i] = true;
  reported_bad[i] = h;
  netlog_event(kEvText, "%s: %u sectors %s", cur_msg_name(), h.sector_count(), what);
}

// Sectors read ahead of the reader: a read sequence takes the sectors that follow in one call.
// Every positioning and every write drops them, so what a read sequence sees is never older than
// its msg_position.
constexpr unsigned kAheadSectors = 16;
uint8_t ahead[kAheadSectors * kSectorSize];
unsigned ahead_first = 0, ahead_count = 0;
int ahead_fd = -1;

void drop_read_ahead() { ahead_count = 0; }

bool read_sector(unsigned sector) {
  if (ahead_fd != cur_msg_fd() || sector < ahead_first || sector >= ahead_first + ahead_count) {
    unsigned count = cur_hdr().sector_count();
    unsigned n = count > sector ? std::min(kAheadSectors, count - sector) : 1;
    long got = read_at(cur_msg_fd(), sector_pos(sector), ahead, n * kSectorSize);
    ahead_first = sector;
    ahead_fd = cur_msg_fd();
    ahead_count = got > 0 ? static_cast<unsigned>(got) / kSectorSize : 0;
    if (ahead_count == 0) {
      std::memset(sectbuf.data, 0, kSectorSize);
      return false;
    }
  }
  std::memcpy(sectbuf.data, ahead + (sector - ahead_first) * kSectorSize, kSectorSize);
  return true;
}

// Writing reads the next sector straight from the file: it must see the host's latest bytes.
bool read_sector_for_write(unsigned sector) {
  drop_read_ahead();
  return read_exact_at(cur_msg_fd(), sector_pos(sector), sectbuf.data, kSectorSize);
}

// A failed sector write or read while writing ends the networker with status 1: the base can no
// longer be trusted to take more messages.
[[noreturn]] void write_failed(NetEvent event) {
  netlog_event(event);
  finish_run(1);
}

long circle_bytes() { return static_cast<long>(cur_hdr().sector_count()) * kSectorSize; }

// The next byte within the read budget, or -1 when the budget is spent or the file is unreadable.
int next_byte() {
  if (budget_set && budget-- <= 0) return -1;
  int c = msg_getc();
  return read_broken ? -1 : c;
}

enum class Value { ended, ran_into_start, cut_off };

// Reads one value up to its NUL. A value that runs into a start byte has lost its NUL (damaged
// file): it ends there and the start byte is pushed back for the next message.
Value read_value(char* dest, size_t size) {
  size_t n = 0;
  for (;;) {
    int c = next_byte();
    if (c < 0) break;
    if (c == 0) {
      dest[n] = '\0';
      return Value::ended;
    }
    if (c == kMsgStart) {
      pushback = kMsgStart;
      dest[n] = '\0';
      return Value::ran_into_start;
    }
    if (n + 1 < size) dest[n++] = static_cast<char>(c);
  }
  dest[n] = '\0';
  return Value::cut_off;
}

void string_field(char* dest, size_t size, bool& damaged) {
  if (read_value(dest, size) != Value::ended) damaged = true;
}

// Reads the lettered fields after the number, up to the text or the next start byte.
void read_fields(bool& damaged) {
  char scratch[40];
  MessageRecord& m = msgbuf;
  for (;;) {
    int letter = next_byte();
    if (letter < 0) {
      damaged = true;
      return;
    }
    switch (letter) {
      case kMsgStart:
        pushback = kMsgStart;
        return;
      case '!': {
        m.anonymous = 1;
        int c = next_byte();
        if (c == kMsgStart) pushback = kMsgStart;
        break;
      }
      case 'd':
        string_field(scratch, sizeof scratch, damaged);
        m.date = static_cast<uint16_t>(std::strtoul(scratch, nullptr, 16));
        break;
      case 'c':
        string_field(scratch, sizeof scratch, damaged);
        m.time = static_cast<uint16_t>(std::strtoul(scratch, nullptr, 16));
        break;
      case 'S':
      case 's':
        string_field(scratch, sizeof scratch, damaged);
        m.srcId = parse_net_src(scratch);
        break;
      case 'M':
        string_field(m.text, sizeof m.text, damaged);
        for (char* p = m.text; *p; ++p) {
          if (*p == '\r') *p = '\n';
        }
        return;
      default: {
        size_t size = sizeof scratch;  // an unknown letter's value is read and dropped
        char* field = message_field(m, letter, size);
        string_field(field ? field : scratch, size, damaged);
        break;
      }
    }
    if (read_broken) return;
  }
}

}  // namespace

void clear_message(MessageRecord& m) { std::memset(&m, 0, sizeof m); }

char* message_field(MessageRecord& m, int letter, size_t& size) {
  char* field = nullptr;
  switch (letter) {
    case 'A': field = m.author; size = sizeof m.author; break;
    case 'N': field = m.nodeName; size = sizeof m.nodeName; break;
    case 'O': field = m.orig_id; size = sizeof m.orig_id; break;
    case 'P': field = m.path; size = sizeof m.path; break;
    case 'R': field = m.room; size = sizeof m.room; break;
    case 'T': field = m.to; size = sizeof m.to; break;
    case 'X': field = m.X; size = sizeof m.X; break;
    case 'Q': field = m.Q; size = sizeof m.Q; break;
  }
  return field;
}

void msgbase_reset() {
  clear_message(msgbuf);
  std::memset(&sectbuf, 0, sizeof sectbuf);
  pushback = 0;
  reported_any[0] = reported_any[1] = false;
  read_broken = false;
  budget_set = false;
}

int cur_msg_fd() { return cur_room == 1 ? host_files.mail : host_files.msg; }
MsgFileHeader& cur_hdr() { return cur_room == 1 ? mail_hdr : msg_hdr; }
const char* cur_msg_name() { return cur_room == 1 ? kMailFile : kMsgFile; }

bool msg_file_usable() {
  const MsgFileHeader& h = cur_hdr();
  if (cur_msg_fd() < 0) return false;
  if (h.sector_count() == 0) {
    report_bad_header("is none");
    return false;
  }
  long long size = file_size(cur_msg_fd());
  if (size < static_cast<long long>(sector_pos(h.sector_count()))) {
    report_bad_header("run past its end");
    return false;
  }
  return true;
}

bool msg_position(unsigned sector, unsigned offset) {
  pushback = 0;
  read_broken = false;
  drop_read_ahead();
  if (!msg_file_usable()) {
    read_broken = true;
    return false;
  }
  if (sector >= cur_hdr().sector_count() || offset >= kSectorSize) {
    netlog_event(kEvText, "%s: position %u/%u outside the %u sectors", cur_msg_name(), sector,
                 offset, cur_hdr().sector_count());
    read_broken = true;
    return false;
  }
  sectbuf.offset = static_cast<uint16_t>(offset);
  sectbuf.sector = static_cast<uint16_t>(sector);
  if (!read_sector(sector)) {
    netlog_event(kEvText, "%s: can't read sector %u", cur_msg_name(), sector);
    read_broken = true;
    return false;
  }
  return true;
}

int msg_getc() {
  if (pushback) {
    uint8_t c = pushback;
    pushback = 0;
    return c;
  }
  unsigned count = cur_hdr().sector_count();
  if (count == 0 || sectbuf.offset >= kSectorSize) {
    read_broken = true;
    return -1;
  }
  uint8_t c = sectbuf.data[sectbuf.offset++];
  if (sectbuf.offset == kSectorSize) {
    sectbuf.offset = 0;
    sectbuf.sector = static_cast<uint16_t>((sectbuf.sector + 1u) % count);
    if (!read_sector(sectbuf.sector)) {
      netlog_event(kEvText, "%s: can't read sector %u", cur_msg_name(), sectbuf.sector);
      read_broken = true;
    }
  }
  return c;
}

void msg_putc(uint8_t c) {
  MsgFileHeader& h = cur_hdr();
  if (h.sector_count() == 0 || sectbuf.offset >= kSectorSize) return;
  bool overwrites_start = sectbuf.data[sectbuf.offset] == kMsgStart;
  sectbuf.data[sectbuf.offset] = c;
  sectbuf.offset = static_cast<uint16_t>((sectbuf.offset + 1u) % kSectorSize);
  if (sectbuf.offset == 0) {
    // Reaches the kernel at once; msg_flush commits the whole store in one go.
    if (!write_exact_at(cur_msg_fd(), sector_pos(sectbuf.sector), sectbuf.data, kSectorSize)) {
      write_failed(kEvWriteMsgError);
    }
    sectbuf.sector = static_cast<uint16_t>((sectbuf.sector + 1u) % h.sector_count());
    if (!read_sector_for_write(sectbuf.sector)) write_failed(kEvWriteMsgError);
  }
  if (overwrites_start) {
    h.set_oldest_msg(h.oldest_msg() + 1);
    if (!write_exact_at(cur_msg_fd(), 0, h.data(), MsgFileHeader::kSize)) {
      write_failed(kEvWriteMsgError);
    }
  }
}

void msg_printf(const char* format, ...) {
  char buf[200];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) n = 0;
  if (static_cast<size_t>(n) >= sizeof buf) n = sizeof buf - 1;
  for (int i = 0; i <= n; ++i) msg_putc(static_cast<uint8_t>(buf[i]));
}

void msg_flush() {
  if (!write_exact_at(cur_msg_fd(), sector_pos(sectbuf.sector), sectbuf.data, kSectorSize) ||
      !commit_file(cur_msg_fd())) {
    write_failed(kEvFlushError);
  }
}

void hdr_write(int fd, const MsgFileHeader& h) {
  if (!write_exact_at(fd, 0, h.data(), MsgFileHeader::kSize) || !commit_file(fd)) {
    write_failed(kEvWriteMsgError);
  }
}

void cur_hdr_write() { hdr_write(cur_msg_fd(), cur_hdr()); }

namespace {

// A header that cannot be read keeps its copy: the file's checks see the same header as before.
void hdr_read(int fd, MsgFileHeader& copy) {
  MsgFileHeader h;
  if (fd >= 0 && read_exact_at(fd, 0, h.data(), MsgFileHeader::kSize)) copy = h;
}

}  // namespace

void hdr_reload() {
  hdr_read(host_files.msg, msg_hdr);
  hdr_read(host_files.mail, mail_hdr);
}

void cur_hdr_reload() { hdr_read(cur_msg_fd(), cur_hdr()); }

bool msg_read() {
  clear_message(msgbuf);
  if (read_broken) return false;
  budget = circle_bytes();
  budget_set = true;
  int c;
  do {
    c = next_byte();
  } while (c >= 0 && c != kMsgStart);
  if (c < 0) {
    budget_set = false;
    if (!read_broken) {
      netlog_event(kEvText, "%s: no message start in a full circle", cur_msg_name());
    }
    return false;
  }
  budget = circle_bytes();
  char number[40];
  bool damaged = read_value(number, sizeof number) != Value::ended;
  msgbuf.msgNo = static_cast<uint32_t>(std::strtoul(number, nullptr, 10));
  if (!damaged) read_fields(damaged);
  budget_set = false;
  if (damaged && !read_broken) {
    netlog_event(kEvText, "%s: msg %lu has a field without NUL", cur_msg_name(),
                 static_cast<unsigned long>(msgbuf.msgNo));
  }
  return !read_broken;
}

void msg_find(uint32_t msgNo, unsigned sector) {
  if (!msg_position(sector, 0)) {
    clear_message(msgbuf);
    return;
  }
  // Every read takes at least one byte of the sector, so it is left after at most 128 reads (a
  // circle of one sector never leaves it).
  for (unsigned reads = 0; reads <= kSectorSize; ++reads) {
    if (!msg_read()) {
      msgbuf.msgNo = 0;
      return;
    }
    if (msgbuf.msgNo == msgNo || sectbuf.sector != sector) return;
  }
}

int room_msg_count() {
  int n = roombuf.msg_count();
  if (n >= 1 && n <= RoomRecord::kMaxMsgs) return n;
  // Out of range (0 is taken as never set): the full list, so no locator is written outside the
  // record and none is lost; the repaired count reaches the disk with the next room_save.
  netlog_event(kEvText, "room %d: msg_count %d outside 1..%d, using %d", cur_room, n,
               RoomRecord::kMaxMsgs, RoomRecord::kMaxMsgs);
  roombuf.set_msg_count(RoomRecord::kMaxMsgs);
  return RoomRecord::kMaxMsgs;
}

void note_room() {
  if (cur_room < 0 || static_cast<size_t>(cur_room) >= roomtab.size()) return;
  RoomTabEntry& e = roomtab[static_cast<size_t>(cur_room)];
  e.set_gen((roombuf.flags() & kRoomInUse) ? roombuf.gen() : 0);
  e.set_name(roombuf.name());
  e.set_flags(roombuf.flags());
  uint32_t newest = 0;
  int count = room_msg_count();
  for (int i = 0; i < count; ++i) {
    if (roombuf.msg(i).number > newest) newest = roombuf.msg(i).number;
  }
  e.set_newest(newest);
  e.set_byte144(roombuf.byte144());
  e.set_byte145(roombuf.byte145());
  e.set_high(roombuf.high());
}

namespace {

uint32_t newest_listed(const RoomRecord& r) {
  uint32_t newest = 0;
  for (int i = 0; i < RoomRecord::kMaxMsgs; ++i) newest = std::max(newest, r.msg(i).number);
  return newest;
}

}  // namespace

// Another writer may have stored in this room since roombuf was read: its list on disk then holds
// a newer message, and the new locator goes onto that list, not over it.
void room_take_stored_list() {
  RoomRecord disk;
  if (cur_room < 0 ||
      !read_exact_at(host_files.room, static_cast<uint64_t>(cur_room) * RoomRecord::kSize,
                     disk.data(), RoomRecord::kSize)) {
    return;
  }
  if (disk.gen() != roombuf.gen() || disk.name() != roombuf.name()) return;
  if (newest_listed(disk) <= newest_listed(roombuf)) return;
  for (int i = 0; i < RoomRecord::kMaxMsgs; ++i) roombuf.set_msg(i, disk.msg(i));
  roombuf.set_high(std::max(roombuf.high(), disk.high()));
}

void room_save() {
  room_take_stored_list();
  note_room();
  if (cur_room < 0 ||
      !write_exact_at(host_files.room, static_cast<uint64_t>(cur_room) * RoomRecord::kSize,
                      roombuf.data(), RoomRecord::kSize)) {
    crash(0x303);
  }
  commit_file(host_files.room);
}

RoomVisit::RoomVisit(int room, bool save_before)
    : held_(cur_room), moved_(cur_room != room), unwinding_(std::uncaught_exceptions()) {
  if (!moved_) return;
  if (save_before) room_save();
  read_room(room);
}

RoomVisit::~RoomVisit() {
  if (moved_ && std::uncaught_exceptions() == unwinding_) read_room(held_);
}

}  // namespace kvn
