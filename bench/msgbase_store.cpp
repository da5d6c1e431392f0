// Storing 10,000 messages of about 1 KB into a 2 MB message base (it wraps several times), then
// finding and reading every message still listed in a room. Prints messages per second for both,
// and what a commit would cost if it were made after every sector instead of once per store.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/host.h"
#include "common/hostfiles.h"
#include "common/tables.h"
#include "msgbase/msgfile.h"
#include "msgbase/notice.h"
#include "msgbase/store.h"
#include "platform/platform.h"

using namespace kvn;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kMessages = 10000;
// At 128 bytes a sector this is 16384 * 128 = 2,097,152 bytes, not counting the 1024 bytes before
// the first sector.
constexpr uint16_t kSectors = 16384;  // 2 MB of circle
constexpr int kRooms = 48;            // rooms 3..47 take the messages in turn
constexpr size_t kTextBytes = 1000;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Creates a file of size bytes, all zero but for the first head_n, which come from head when it is
// given. head_n must not exceed size. A failed write ends the program, as nothing after it could
// run.
void write_zero_file(const std::string& name, size_t size, const uint8_t* head, size_t head_n) {
  std::string bytes(size, '\0');
  if (head) std::memcpy(&bytes[0], head, head_n);
  if (replace_file(name, bytes.data(), bytes.size()) != 0) {
    std::perror(name.c_str());
    std::exit(1);
  }
}

// Writes the four host files first, since they must exist before they are opened, and calls
// hdr_reload last, once the descriptors are in place.
void make_host() {
  MsgFileHeader h;
  h.set_sector_count(kSectors);
  h.set_oldest_msg(1);
  write_zero_file(kMsgFile, 1024 + 128ull * kSectors, h.data(), MsgFileHeader::kSize);
  // The same header object serves the mail file: only the sector count changes, and the oldest
  // message number stays 1.
  h.set_sector_count(8);
  write_zero_file(kMailFile, 1024 + 128 * 8, h.data(), MsgFileHeader::kSize);
  std::string rooms;
  for (int i = 0; i < kRooms; ++i) {
    // Records are appended in room order, so record i describes room i.
    RoomRecord r;
    r.set_gen(1);
    r.set_name(i == 2 ? "Aide" : "Room" + std::to_string(i));
    r.set_flags(kRoomInUse);
    r.set_msg_count(RoomRecord::kMaxMsgs);
    rooms.append(reinterpret_cast<const char*>(r.data()), RoomRecord::kSize);
  }
  write_zero_file(kRoomFile, rooms.size(), reinterpret_cast<const uint8_t*>(rooms.data()),
                  rooms.size());
  write_zero_file(kLogFile, UserLogRecord::kSize, nullptr, 0);
  default_host().cfg.set_maxrooms(kRooms);
  default_host().roomtab.assign(kRooms, RoomTabEntry{});
  default_host().msgs.fd = open_host_file(kMsgFile);
  default_host().mail.fd = open_host_file(kMailFile);
  default_host().files.room = open_host_file(kRoomFile);
  default_host().files.log = open_host_file(kLogFile);
  hdr_reload(default_host());
}

// Takes the room name from cur_room, so read_room must have selected the target room before this
// is called.
void fill_message(int i) {
  clear_message(default_host().msgbuf);
  snprintf(default_host().msgbuf.author, sizeof default_host().msgbuf.author, "Author %d", i % 97);
  snprintf(default_host().msgbuf.room, sizeof default_host().msgbuf.room, "Room%d", default_host().cur_room);
  std::strcpy(default_host().msgbuf.orig_id, "1-555-0100");
  default_host().msgbuf.date = 18600;
  // With 10,000 messages the remainder is i itself, so the times rise through the whole run.
  default_host().msgbuf.time = static_cast<uint16_t>(i % 28800);
  std::string text;
  while (text.size() < kTextBytes)
    text += "The quick brown fox jumps over the lazy dog " + std::to_string(i) + ". ";
  // The loop overshoots kTextBytes, so exactly that many bytes are copied and the terminator is
  // set by hand.
  std::memcpy(default_host().msgbuf.text, text.data(), kTextBytes);
  default_host().msgbuf.text[kTextBytes] = '\0';
}

// Average time in microseconds of a 128-byte write and its commit together; 0.5 s for the 500
// rounds gives 1000. It overwrites the first 64 sectors of the message file, so it must run after
// the read passes.
double commit_cost_us() {
  constexpr int n = 500;
  auto t = Clock::now();
  for (int i = 0; i < n; ++i) {
    write_exact_at(default_host().msgs.fd, 1024 + 128ull * (i % 64), default_host().msgbuf.text, 128);
    commit_file(default_host().msgs.fd);
  }
  return seconds_since(t) / n * 1e6;
}

}  // namespace

int main() {
  char dir[] = "/tmp/kvnbench.XXXXXX";
  if (!mkdtemp(dir) || chdir(dir) != 0) return 1;
  make_host();

  auto t = Clock::now();
  for (int i = 0; i < kMessages; ++i) {
    // 3 + i % 45 walks rooms 3 to 47, about 222 messages each. It comes before fill_message, which
    // uses the current room.
    read_room(default_host(), 3 + i % (kRooms - 3));
    fill_message(i);
    if (!msg_store(default_host(), cur_file(default_host()), default_host().msgbuf)) return 1;
    msg_link(default_host(), cur_file(default_host()), default_host().msgbuf, nullptr, -1);
  }
  double store_s = seconds_since(t);
  // Taken once the storing is over; the passes below only read, so the value holds for all of
  // them.
  uint32_t oldest = default_host().msgs.hdr.oldest_msg();

  // Both counts add up over all passes, and the report divides them by the number of passes.
  long found = 0, listed = 0;
  int passes = 0;
  t = Clock::now();
  // The clock is checked only after a full pass, so at least one pass is made and the divisions by
  // passes are never by zero.
  do {
    for (int room = 3; room < kRooms; ++room) {
      read_room(default_host(), room);
      for (int i = 0; i < default_host().roombuf.msg_count(); ++i) {
        MsgLoc at = default_host().roombuf.msg(i);
        // A room can still list numbers that the wrapping circle has overwritten. Those are
        // skipped and do not count as misses.
        if (at.number < oldest) continue;
        ++listed;
        msg_find(cur_file(default_host()), default_host().msgbuf, at.number, at.sector);
        // A hit is judged by the number now in the buffer, not by a result of msg_find.
        if (default_host().msgbuf.msgNo == at.number) ++found;
      }
    }
    ++passes;
  } while (seconds_since(t) < 1.0);
  double read_s = seconds_since(t);

  double commit_us = commit_cost_us();
  // Counts 60 bytes a message on top of the text, unrounded: 1060 / 128 is about 8.28 sectors.
  double sectors_per_msg = (kTextBytes + 60.0) / 128.0;
  // The wrap count is all message bytes over the circle's size: 10,600,000 / 2,097,152 prints as
  // 5.1.
  std::printf(
      "store: %d messages of %zu bytes into %u sectors (wrapped %.1f times) in %.3f s: "
      "%.0f messages/s\n",
      kMessages, kTextBytes, kSectors, kMessages * (kTextBytes + 60.0) / (128.0 * kSectors),
      store_s, kMessages / store_s);
  std::printf(
      "       durability: 3 commits per store (message file after its sectors, room record, "
      "header)\n");
  std::printf(
      "read:  %ld of %ld listed live messages found per pass, %d passes in %.3f s: "
      "%.0f messages/s\n",
      found / passes, listed / passes, passes, read_s, found / read_s);
  // The 3 commits of a store are added to those per sector: at 1000 us each, 1e6 / (1000 * 11.28)
  // gives about 89 messages/s.
  std::printf(
      "commit: %.0f us each; a commit after every sector (%.1f per message) as well would "
      "cap storing near %.0f messages/s\n",
      commit_us, sectors_per_msg, 1e6 / (commit_us * (sectors_per_msg + 3)));
  host_files_close(default_host());
  std::string cmd = std::string("rm -rf ") + dir;
  // The directory is removed whatever the result; the status is 0 only if that worked and every
  // live listed message was found.
  return std::system(cmd.c_str()) == 0 && found == listed ? 0 : 1;
}
