// Writing the host's call-log entries under its byte-range lock.
#include "common/host.h"
#include "common/calllog.h"

#include "common/hostfiles.h"
#include "common/records.h"
#include "common/tables.h"
#include "common/timekeeping.h"
#include "platform/platform.h"

namespace kvn {

namespace {

constexpr int kLockRetries = 10;
constexpr uint64_t kEntryBase = 6;

int entry_code(int kind) {
  switch (kind) {
    case kCallFrom: return 22;
    case kCallEnded: return 24;
    case kCallTo: return 23;
  }
  return -1;
}

// The host's own lock covers the index word and as much of the file as it chooses; ours is the
// range the host expects. Taken with one try and up to ten more a second apart; if the host still
// holds it, the entry is written all the same, as the host's own writer does.
void lock_calllog(int fd, uint64_t length) {
  if (lock_range(fd, 0, length)) return;
  for (int i = 0; i < kLockRetries; ++i) {
    delay(10);
    if (lock_range(fd, 0, length)) return;
  }
}

// Reads the index, writes the entry at its slot and moves the index on; 0 or the crash code.
unsigned write_entry(int fd, const CallLogEntry& e, unsigned slots) {
  uint8_t ib[2] = {0, 0};
  read_exact_at(fd, 0, ib, 2);
  unsigned index = get16(ib);
  if (index >= slots) index = 0;  // a damaged index: keep the entry inside the ring
  if (!write_exact_at(fd, kEntryBase + uint64_t{CallLogEntry::kSize} * index, e.data(),
                      CallLogEntry::kSize)) {
    return 0x400;
  }
  index = index + 1 == slots ? 0 : index + 1;
  put16(ib, static_cast<uint16_t>(index));
  write_exact_at(fd, 0, ib, 2);
  commit_file(fd);
  return 0;
}

}  // namespace

void calllog_event(Host& host, int kind, const std::string& text) {
  DateTime t = now();
  if (!host.cfg.calllog_enabled()) return;
  int code = entry_code(kind);
  if (code < 0) crash(0x402);
  unsigned slots = host.cfg.calllog_slots();
  if (slots == 0) return;  // a call log without slots holds no entries
  CallLogEntry e;
  e.set_code(static_cast<uint8_t>(code));
  e.set_when(t.year, t.month, t.day, t.hour, t.minute);
  e.set_speed(0);
  if (kind != kCallEnded) e.set_text(text);
  int fd = host.files.calllog;
  uint64_t range = uint64_t{slots} * 2 + kEntryBase;
  lock_calllog(fd, range);
  unsigned failure = write_entry(fd, e, slots);
  unlock_range(fd, 0, range);
  if (failure) crash(failure);
}

}  // namespace kvn
