// Storing the message record into the current message file and linking it into rooms and
// mailboxes.
#include "common/host.h"
#include "msgbase/store.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/hostfiles.h"
#include "common/netlog.h"
#include "common/tables.h"
#include "common/text.h"
#include "msgbase/archive.h"
#include "msgbase/msgfile.h"
#include "msgbase/userlog.h"
#include "platform/platform.h"

namespace kvn {

namespace {

const char* const kSpecialWords[] = {"I", "IBM", "BBS", "DEC", "Korvane"};
constexpr size_t kShoutMinLength = 25;  // longer texts may be sentence-cased
constexpr int kShoutPercent = 75;       // capitals per 100 small letters
constexpr const char* kAllLocal = "All Local Systems";

// Every writer of a message file (the networker, the host kit, the host) holds a lock on the whole
// file from the start of a store to the end of its link, so two stores never interleave and each
// continues the other's numbers. A writer that keeps it longer than this is stuck: the store goes
// ahead without it rather than lose the message.
constexpr int kStoreLockWaitMs = 15000;

void take_store_lock(MessageFile& f) {
  if (f.fd < 0) return;
  if (lock_whole_file(f.fd, kStoreLockWaitMs)) {
    f.store_locked = true;
  } else {
    netlog_event(f.host, kEvText, "%s: locked elsewhere, stored without the lock", f.name);
  }
}

void release_store_lock(MessageFile& f) {
  if (f.store_locked) unlock_whole_file(f.fd);
  f.store_locked = false;
}

// The same for a mailbox: mail stored for the user since the record was read stays in it.
void take_stored_mailbox(const Host& host, UserLogRecord& log, int log_no) {
  UserLogRecord disk;
  if (!read_exact_at(host.files.log, static_cast<uint64_t>(log_no) * UserLogRecord::kSize,
                     disk.data(), UserLogRecord::kSize)) {
    return;
  }
  uint32_t newest_disk = 0, newest_held = 0;
  for (int i = 0; i < UserLogRecord::kMailboxSlots; ++i) {
    newest_disk = std::max(newest_disk, disk.mail_number(i));
    newest_held = std::max(newest_held, log.mail_number(i));
  }
  if (newest_disk <= newest_held) return;
  for (int i = 0; i < UserLogRecord::kMailboxSlots; ++i) {
    log.set_mail_number(i, disk.mail_number(i));
    log.set_mail_sector(i, disk.mail_sector(i));
  }
  mailbox_has_room(host, log);  // drops what has been overwritten meanwhile
}

// A word boundary for the special words: a hyphen binds (IBM-compatible stays as written).
bool word_edge(unsigned char c) { return c == 0 || is_space(c) || (is_punct(c) && c != '-'); }

// Removes 0xFF from a field in place; a stored 0xFF would read back as the start of a message.
size_t drop_start_bytes(char* s) {
  char* out = s;
  size_t dropped = 0;
  for (char* p = s; *p; ++p) {
    if (static_cast<unsigned char>(*p) == kMsgStart) {
      ++dropped;
    } else {
      *out++ = *p;
    }
  }
  *out = '\0';
  return dropped;
}

size_t drop_start_bytes_everywhere(MessageRecord& m) {
  char* fields[] = {m.author, m.nodeName, m.orig_id, m.room, m.to, m.Q, m.X, m.text};
  size_t dropped = 0;
  for (char* f : fields) dropped += drop_start_bytes(f);
  return dropped;
}

bool write_position_ok(const MessageFile& f) {
  const MsgFileHeader& h = f.hdr;
  if (h.write_sector() < h.sector_count() && h.write_offset() < kSectorSize) return true;
  netlog_event(f.host, kEvText, "%s: write position %u/%u outside, not stored", f.name,
               h.write_sector(), h.write_offset());
  return false;
}

// A message longer than the whole circle would overwrite its own start: cut its text to fit.
void fit_in_circle(const MessageFile& f, MessageRecord& m, size_t fields_size) {
  size_t circle = static_cast<size_t>(f.hdr.sector_count()) * kSectorSize;
  size_t text_len = std::strlen(m.text);
  size_t room = circle > fields_size + 3 ? circle - fields_size - 3 : 0;  // M, NUL, next start
  if (text_len <= room) return;
  netlog_event(f.host, kEvText, "%s: msg of %zu bytes cut to fit %u sectors", f.name,
               fields_size + text_len, f.hdr.sector_count());
  m.text[room] = '\0';
}

void put_fields(MessageFile& f, const MessageRecord& m, unsigned long number) {
  msg_printf(f, "%lu", number);
  if (m.anonymous & 1) msg_printf(f, "!");
  if (m.date) msg_printf(f, "d%x", m.date);
  if (m.time) msg_printf(f, "c%x", m.time);
  msg_printf(f, "R%s", m.room);
  msg_printf(f, "A%s", m.author);
  if (m.to[0]) msg_printf(f, "T%s", m.to);
  if (m.nodeName[0]) msg_printf(f, "N%s", m.nodeName);
  if (m.orig_id[0]) msg_printf(f, "O%s", m.orig_id);
  if (m.Q[0]) msg_printf(f, "Q%s", equal_nocase(m.Q, "&L") ? kAllLocal : m.Q);
  if (m.X[0]) msg_printf(f, "X%s", m.X);
  if (m.srcId) msg_printf(f, "S%lu", static_cast<unsigned long>(m.srcId));
}

// The stored size of everything before the text field (start byte and number included).
size_t fields_size(const MessageRecord& m, unsigned long number) {
  char num[24];
  size_t n = 1 + static_cast<size_t>(snprintf(num, sizeof num, "%lu", number)) + 1;
  auto text = [](const char* s) { return std::strlen(s) + 2; };
  if (m.anonymous & 1) n += 2;
  if (m.date) n += 6;
  if (m.time) n += 6;
  n += text(m.room) + text(m.author);
  if (m.to[0]) n += text(m.to);
  if (m.nodeName[0]) n += text(m.nodeName);
  if (m.orig_id[0]) n += text(m.orig_id);
  if (m.Q[0]) n += text(equal_nocase(m.Q, "&L") ? kAllLocal : m.Q);
  if (m.X[0]) n += text(m.X);
  if (m.srcId) n += 12;
  return n;
}

}  // namespace

bool store_in_progress(const Host& host) { return host.storing; }

bool msg_store(Host& host, MessageFile& f, MessageRecord& m) {
  host.storing = true;
  take_store_lock(f);
  // The host may have stored since the header was last read: write after its messages, never over
  // them.
  hdr_reload(f);
  MsgFileHeader& h = f.hdr;
  if (!msg_file_usable(f) || !write_position_ok(f)) {
    release_store_lock(f);
    host.storing = false;
    return false;
  }
  // One event per message, not per byte: a text full of 0xFF would otherwise flood the net log
  // ring and the Aide room.
  if (drop_start_bytes_everywhere(m) > 0) {
    netlog_event(host, as_notice(kEvText), "got 0xff in message!");
  }
  unsigned long number = static_cast<unsigned long>(h.newest_msg()) + 1;
  if (m.orig_id[0] && m.srcId == 0) m.srcId = static_cast<uint32_t>(number);
  fit_in_circle(f, m, fields_size(m, number));
  if (!msg_position(f, h.write_sector(), h.write_offset())) {
    release_store_lock(f);
    host.storing = false;
    return false;
  }
  msg_putc(f, kMsgStart);
  put_fields(f, m, number);
  fix_caps(m.text);
  msg_putc(f, 'M');
  for (const char* p = m.text; *p; ++p) msg_putc(f, static_cast<uint8_t>(*p));
  msg_putc(f, 0);
  msg_flush(f);
  return true;
}

bool msg_link(Host& host, MessageFile& f, MessageRecord& m, UserLogRecord* log, int log_no) {
  hdr_reload(host);
  if (&f == &host.msgs) {
    room_take_stored_list(host);
    host.msgs.hdr.set_newest_msg(host.msgs.hdr.newest_msg() + 1);
    room_add_msg(host, host.msgs.hdr.newest_msg(), host.msgs.hdr.write_sector());
    if (host.cur_room > 2) host.roombuf.set_high(host.msgs.hdr.newest_msg());
    room_save(host);
    std::string archive = host.roombuf.archive();
    if (!archive.empty()) archive_message(host, m, (archive + ".ark").c_str());
  } else if (!log || log_no == -1) {
    netlog_event(host, kEvText, "?mail null/error");
    // The message still takes its number: numbers rise by one in file order.
    host.mail.hdr.set_newest_msg(host.mail.hdr.newest_msg() + 1);
  } else {
    take_stored_mailbox(host, *log, log_no);
    host.mail.hdr.set_newest_msg(host.mail.hdr.newest_msg() + 1);
    mailbox_add(host, *log, log_no);
  }
  m.to[0] = '\0';
  m.Q[0] = '\0';
  MsgFileHeader& h = f.hdr;
  h.set_write_sector(f.sect.sector);
  h.set_write_offset(f.sect.offset);
  hdr_write(f);
  release_store_lock(f);
  host.storing = false;
  return true;
}

void room_add_msg(Host& host, uint32_t number, uint16_t sector) {
  int n = room_msg_count(host);
  for (int i = 1; i < n; ++i) host.roombuf.set_msg(i - 1, host.roombuf.msg(i));
  host.roombuf.set_msg(n - 1, MsgLoc{number, sector});
}

void mailbox_add(Host& host, UserLogRecord& log, int log_no) {
  uint32_t oldest = host.mail.hdr.oldest_msg();
  int slot = UserLogRecord::kMailboxSlots - 1;
  for (int i = 0; i < UserLogRecord::kMailboxSlots; ++i) {
    uint32_t n = log.mail_number(i);
    if (n == 0 || n < oldest) {
      slot = i;
      break;
    }
  }
  log.set_mail_number(slot, host.mail.hdr.newest_msg());
  log.set_mail_sector(slot, host.mail.hdr.write_sector());
  log_write(host, log, log_no);
}

bool mailbox_has_room(const Host& host, UserLogRecord& log) {
  constexpr int last = UserLogRecord::kMailboxSlots - 1;
  uint32_t oldest = host.mail.hdr.oldest_msg();
  int i = 0;
  while (i < last) {
    uint32_t n = log.mail_number(i);
    if (n != 0 && n < oldest) {
      for (int j = i; j < last; ++j) {
        log.set_mail_number(j, log.mail_number(j + 1));
        log.set_mail_sector(j, log.mail_sector(j + 1));
      }
      log.set_mail_number(last, 0);
      log.set_mail_sector(last, 0);
      continue;
    }
    if (n == 0) return true;
    ++i;
  }
  return false;
}

void fix_caps(char* text) {
  if (!text[0]) return;
  long caps = 0, small = 0;
  size_t len = 0;
  for (const char* p = text; *p; ++p, ++len) {
    unsigned char c = static_cast<unsigned char>(*p);
    caps += is_upper(c);
    small += is_lower(c);
  }
  if (len > kShoutMinLength && (small == 0 || caps * 100 / small > kShoutPercent)) {
    sentence_case(text);
  } else {
    fix_words(text);
  }
}

void sentence_case(char* text) {
  bool start = true;
  for (char* p = text; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (is_letter(c)) {
      *p = start ? to_upper(c) : to_lower(c);
      start = false;
    } else if (c == '.' || c == '?' || c == '!') {
      start = true;
    }
  }
  fix_words(text);
}

void fix_words(char* text) {
  for (const char* w : kSpecialWords) {
    size_t len = std::strlen(w);
    char* p = text;
    while (char* q = const_cast<char*>(find_nocase(p, w))) {
      bool before = q == text || word_edge(static_cast<unsigned char>(q[-1]));
      if (before && word_edge(static_cast<unsigned char>(q[len]))) std::memcpy(q, w, len);
      p = q + len;
    }
  }
}

int find_room(const Host& host, const char* name, bool unique) {
  size_t want = std::strlen(name);
  int candidate = -1;
  bool ambiguous = false;
  for (int i = 0; i < static_cast<int>(host.roomtab.size()); ++i) {
    const RoomTabEntry& entry = host.roomtab[static_cast<size_t>(i)];
    if ((entry.flags() & kRoomInUse) == 0) continue;
    std::string room = entry.name();
    if (find_nocase(room.c_str(), name) == nullptr) continue;
    if (!unique) return i;
    if (candidate == -1) {
      candidate = i;
      continue;
    }
    if (room.size() == want) return i;
    if (host.roomtab[static_cast<size_t>(candidate)].name().size() == want) return candidate;
    ambiguous = true;
  }
  return ambiguous ? -1 : candidate;
}

}  // namespace kvn
