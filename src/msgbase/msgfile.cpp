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
#include "common/host.h"
#include "common/tables.h"
#include "platform/platform.h"

namespace kvn {

namespace {

uint64_t sector_pos(unsigned sector) { return (kAreaStart + sector) * kSectorSize; }

// Log texts stay within the 62 characters a net log record keeps.
void report_bad_header(MessageFile& f, const char* what) {
  const MsgFileHeader& h = f.hdr;
  if (f.reported_any && f.reported_bad.b == h.b) return;
  f.reported_any = true;
  f.reported_bad = h;
  netlog_event(f.host, kEvText, "%s: %u sectors %s", f.name, h.sector_count(), what);
}

void drop_read_ahead(MessageFile& f) { f.ahead_count = 0; }

bool read_sector(MessageFile& f, unsigned sector) {
  if (f.ahead_fd != f.fd || sector < f.ahead_first || sector >= f.ahead_first + f.ahead_count) {
    unsigned count = f.hdr.sector_count();
    unsigned n = count > sector ? std::min(kAheadSectors, count - sector) : 1;
    long got = read_at(f.fd, sector_pos(sector), f.ahead, n * kSectorSize);
    f.ahead_first = sector;
    f.ahead_fd = f.fd;
    f.ahead_count = got > 0 ? static_cast<unsigned>(got) / kSectorSize : 0;
    if (f.ahead_count == 0) {
      std::memset(f.sect.data, 0, kSectorSize);
      return false;
    }
  }
  std::memcpy(f.sect.data, f.ahead + (sector - f.ahead_first) * kSectorSize, kSectorSize);
  return true;
}

// Writing reads the next sector straight from the file: it must see the host's latest bytes.
bool read_sector_for_write(MessageFile& f, unsigned sector) {
  drop_read_ahead(f);
  return read_exact_at(f.fd, sector_pos(sector), f.sect.data, kSectorSize);
}

// A failed sector write or read while writing ends the networker with status 1: the base can no
// longer be trusted to take more messages.
[[noreturn]] void write_failed(Host& host, NetEvent event) {
  netlog_event(host, event);
  finish_run(1);
}

long circle_bytes(const MessageFile& f) { return static_cast<long>(f.hdr.sector_count()) * kSectorSize; }

// The next byte within the read budget, or -1 when the budget is spent or the file is unreadable.
int next_byte(MessageFile& f) {
  if (f.budget_set && f.budget-- <= 0) return -1;
  int c = msg_getc(f);
  return f.read_broken ? -1 : c;
}

enum class Value { ended, ran_into_start, cut_off };

// Reads one value up to its NUL. A value that runs into a start byte has lost its NUL (damaged
// file): it ends there and the start byte is pushed back for the next message.
Value read_value(MessageFile& f, char* dest, size_t size) {
  size_t n = 0;
  for (;;) {
    int c = next_byte(f);
    if (c < 0) break;
    if (c == 0) {
      dest[n] = '\0';
      return Value::ended;
    }
    if (c == kMsgStart) {
      f.pushback = kMsgStart;
      dest[n] = '\0';
      return Value::ran_into_start;
    }
    if (n + 1 < size) dest[n++] = static_cast<char>(c);
  }
  dest[n] = '\0';
  return Value::cut_off;
}

void string_field(MessageFile& f, char* dest, size_t size, bool& damaged) {
  if (read_value(f, dest, size) != Value::ended) damaged = true;
}

// Reads the lettered fields after the number, up to the text or the next start byte.
void read_fields(MessageFile& f, MessageRecord& m, bool& damaged) {
  char scratch[40];
  for (;;) {
    int letter = next_byte(f);
    if (letter < 0) {
      damaged = true;
      return;
    }
    switch (letter) {
      case kMsgStart:
        f.pushback = kMsgStart;
        return;
      case '!': {
        m.anonymous = 1;
        int c = next_byte(f);
        if (c == kMsgStart) f.pushback = kMsgStart;
        break;
      }
      case 'd':
        string_field(f, scratch, sizeof scratch, damaged);
        m.date = static_cast<uint16_t>(std::strtoul(scratch, nullptr, 16));
        break;
      case 'c':
        string_field(f, scratch, sizeof scratch, damaged);
        m.time = static_cast<uint16_t>(std::strtoul(scratch, nullptr, 16));
        break;
      case 'S':
      case 's':
        string_field(f, scratch, sizeof scratch, damaged);
        m.srcId = parse_net_src(scratch);
        break;
      case 'M':
        string_field(f, m.text, sizeof m.text, damaged);
        for (char* p = m.text; *p; ++p) {
          if (*p == '\r') *p = '\n';
        }
        return;
      default: {
        size_t size = sizeof scratch;  // an unknown letter's value is read and dropped
        char* field = message_field(m, letter, size);
        string_field(f, field ? field : scratch, size, damaged);
        break;
      }
    }
    if (f.read_broken) return;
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

void msgbase_reset(Host& host) {
  clear_message(host.msgbuf);
  host.msgs.reset_state();
  host.mail.reset_state();
}

MessageFile& cur_file(Host& host) { return host.file_of_room(host.cur_room); }

bool msg_file_usable(MessageFile& f) {
  const MsgFileHeader& h = f.hdr;
  if (f.fd < 0) return false;
  if (h.sector_count() == 0) {
    report_bad_header(f, "is none");
    return false;
  }
  long long size = file_size(f.fd);
  if (size < static_cast<long long>(sector_pos(h.sector_count()))) {
    report_bad_header(f, "run past its end");
    return false;
  }
  return true;
}

bool msg_position(MessageFile& f, unsigned sector, unsigned offset) {
  f.pushback = 0;
  f.read_broken = false;
  drop_read_ahead(f);
  if (!msg_file_usable(f)) {
    f.read_broken = true;
    return false;
  }
  if (sector >= f.hdr.sector_count() || offset >= kSectorSize) {
    netlog_event(f.host, kEvText, "%s: position %u/%u outside the %u sectors", f.name, sector,
                 offset, f.hdr.sector_count());
    f.read_broken = true;
    return false;
  }
  f.sect.offset = static_cast<uint16_t>(offset);
  f.sect.sector = static_cast<uint16_t>(sector);
  if (!read_sector(f, sector)) {
    netlog_event(f.host, kEvText, "%s: can't read sector %u", f.name, sector);
    f.read_broken = true;
    return false;
  }
  return true;
}

int msg_getc(MessageFile& f) {
  if (f.pushback) {
    uint8_t c = f.pushback;
    f.pushback = 0;
    return c;
  }
  unsigned count = f.hdr.sector_count();
  if (count == 0 || f.sect.offset >= kSectorSize) {
    f.read_broken = true;
    return -1;
  }
  uint8_t c = f.sect.data[f.sect.offset++];
  if (f.sect.offset == kSectorSize) {
    f.sect.offset = 0;
    f.sect.sector = static_cast<uint16_t>((f.sect.sector + 1u) % count);
    if (!read_sector(f, f.sect.sector)) {
      netlog_event(f.host, kEvText, "%s: can't read sector %u", f.name, f.sect.sector);
      f.read_broken = true;
    }
  }
  return c;
}

void msg_putc(MessageFile& f, uint8_t c) {
  MsgFileHeader& h = f.hdr;
  if (h.sector_count() == 0 || f.sect.offset >= kSectorSize) return;
  bool overwrites_start = f.sect.data[f.sect.offset] == kMsgStart;
  f.sect.data[f.sect.offset] = c;
  f.sect.offset = static_cast<uint16_t>((f.sect.offset + 1u) % kSectorSize);
  if (f.sect.offset == 0) {
    // Reaches the kernel at once; msg_flush commits the whole store in one go.
    if (!write_exact_at(f.fd, sector_pos(f.sect.sector), f.sect.data, kSectorSize)) {
      write_failed(f.host, kEvWriteMsgError);
    }
    f.sect.sector = static_cast<uint16_t>((f.sect.sector + 1u) % h.sector_count());
    if (!read_sector_for_write(f, f.sect.sector)) write_failed(f.host, kEvWriteMsgError);
  }
  if (overwrites_start) {
    h.set_oldest_msg(h.oldest_msg() + 1);
    if (!write_exact_at(f.fd, 0, h.data(), MsgFileHeader::kSize)) {
      write_failed(f.host, kEvWriteMsgError);
    }
  }
}

void msg_printf(MessageFile& f, const char* format, ...) {
  char buf[200];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) n = 0;
  if (static_cast<size_t>(n) >= sizeof buf) n = sizeof buf - 1;
  for (int i = 0; i <= n; ++i) msg_putc(f, static_cast<uint8_t>(buf[i]));
}

void msg_flush(MessageFile& f) {
  if (!write_exact_at(f.fd, sector_pos(f.sect.sector), f.sect.data, kSectorSize) ||
      !commit_file(f.fd)) {
    write_failed(f.host, kEvFlushError);
  }
}

void hdr_write(Host& host, int fd, const MsgFileHeader& h) {
  if (!write_exact_at(fd, 0, h.data(), MsgFileHeader::kSize) || !commit_file(fd)) {
    write_failed(host, kEvWriteMsgError);
  }
}

void hdr_write(MessageFile& f) { hdr_write(f.host, f.fd, f.hdr); }

namespace {

// A header that cannot be read keeps its copy: the file's checks see the same header as before.
void hdr_read(int fd, MsgFileHeader& copy) {
  MsgFileHeader h;
  if (fd >= 0 && read_exact_at(fd, 0, h.data(), MsgFileHeader::kSize)) copy = h;
}

}  // namespace

void hdr_reload(Host& host) {
  hdr_reload(host.msgs);
  hdr_reload(host.mail);
}

void hdr_reload(MessageFile& f) { hdr_read(f.fd, f.hdr); }

bool msg_read(MessageFile& f, MessageRecord& m) {
  clear_message(m);
  if (f.read_broken) return false;
  f.budget = circle_bytes(f);
  f.budget_set = true;
  int c;
  do {
    c = next_byte(f);
  } while (c >= 0 && c != kMsgStart);
  if (c < 0) {
    f.budget_set = false;
    if (!f.read_broken) {
      netlog_event(f.host, kEvText, "%s: no message start in a full circle", f.name);
    }
    return false;
  }
  f.budget = circle_bytes(f);
  char number[40];
  bool damaged = read_value(f, number, sizeof number) != Value::ended;
  m.msgNo = static_cast<uint32_t>(std::strtoul(number, nullptr, 10));
  if (!damaged) read_fields(f, m, damaged);
  f.budget_set = false;
  if (damaged && !f.read_broken) {
    netlog_event(f.host, kEvText, "%s: msg %lu has a field without NUL", f.name,
                 static_cast<unsigned long>(m.msgNo));
  }
  return !f.read_broken;
}

void msg_find(MessageFile& f, MessageRecord& m, uint32_t msgNo, unsigned sector) {
  if (!msg_position(f, sector, 0)) {
    clear_message(m);
    return;
  }
  // Every read takes at least one byte of the sector, so it is left after at most 128 reads (a
  // circle of one sector never leaves it).
  for (unsigned reads = 0; reads <= kSectorSize; ++reads) {
    if (!msg_read(f, m)) {
      m.msgNo = 0;
      return;
    }
    if (m.msgNo == msgNo || f.sect.sector != sector) return;
  }
}

int room_msg_count(Host& host) {
  int n = host.roombuf.msg_count();
  if (n >= 1 && n <= RoomRecord::kMaxMsgs) return n;
  // Out of range (0 is taken as never set): the full list, so no locator is written outside the
  // record and none is lost; the repaired count reaches the disk with the next room_save.
  netlog_event(host, kEvText, "room %d: msg_count %d outside 1..%d, using %d", host.cur_room, n,
               RoomRecord::kMaxMsgs, RoomRecord::kMaxMsgs);
  host.roombuf.set_msg_count(RoomRecord::kMaxMsgs);
  return RoomRecord::kMaxMsgs;
}

void note_room(Host& host) {
  if (host.cur_room < 0 || static_cast<size_t>(host.cur_room) >= host.roomtab.size()) return;
  RoomTabEntry& e = host.roomtab[static_cast<size_t>(host.cur_room)];
  e.set_gen((host.roombuf.flags() & kRoomInUse) ? host.roombuf.gen() : 0);
  e.set_name(host.roombuf.name());
  e.set_flags(host.roombuf.flags());
  uint32_t newest = 0;
  int count = room_msg_count(host);
  for (int i = 0; i < count; ++i) {
    if (host.roombuf.msg(i).number > newest) newest = host.roombuf.msg(i).number;
  }
  e.set_newest(newest);
  e.set_byte144(host.roombuf.byte144());
  e.set_byte145(host.roombuf.byte145());
  e.set_high(host.roombuf.high());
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
void room_take_stored_list(Host& host) {
  RoomRecord disk;
  if (host.cur_room < 0 ||
      !read_exact_at(host.files.room, static_cast<uint64_t>(host.cur_room) * RoomRecord::kSize,
                     disk.data(), RoomRecord::kSize)) {
    return;
  }
  if (disk.gen() != host.roombuf.gen() || disk.name() != host.roombuf.name()) return;
  if (newest_listed(disk) <= newest_listed(host.roombuf)) return;
  for (int i = 0; i < RoomRecord::kMaxMsgs; ++i) host.roombuf.set_msg(i, disk.msg(i));
  host.roombuf.set_high(std::max(host.roombuf.high(), disk.high()));
}

void room_save(Host& host) {
  room_take_stored_list(host);
  note_room(host);
  if (host.cur_room < 0 ||
      !write_exact_at(host.files.room, static_cast<uint64_t>(host.cur_room) * RoomRecord::kSize,
                      host.roombuf.data(), RoomRecord::kSize)) {
    crash(0x303);
  }
  commit_file(host.files.room);
}

RoomVisit::RoomVisit(Host& host, int room, bool save_before)
    : host_(host), held_(host.cur_room), moved_(host.cur_room != room), unwinding_(std::uncaught_exceptions()) {
  if (!moved_) return;
  if (save_before) room_save(host);
  read_room(host, room);
}

RoomVisit::~RoomVisit() {
  if (moved_ && std::uncaught_exceptions() == unwinding_) read_room(host_, held_);
}

}  // namespace kvn
