// The message base on a damaged file: any header and any circle bytes as krvnmsg.sys. Reading
// every message from the write position, finding messages by locator, the checking tool and its
// repair, and one store must all stay inside the file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/host.h"
#include "common/hostfiles.h"
#include "common/tables.h"
#include "fuzz_support.h"
#include "msgbase/msgfile.h"
#include "msgbase/notice.h"
#include "msgbase/store.h"
#include "msgbase/verify.h"

namespace {

constexpr int kRoom = 3;
constexpr int kRooms = 4;

void setup_once() {
  static bool done = false;
  if (done) return;
  done = true;
  kvn::fuzz::enter_scratch_dir();
  kvn::fuzz::quiet_console();
  kvn::fuzz::use_fake_clock();
  std::vector<uint8_t> rooms(kRooms * kvn::RoomRecord::kSize, 0);
  kvn::replace_file(kvn::kRoomFile, rooms.data(), rooms.size());
  std::vector<uint8_t> mail(1024 + 128, 0);
  kvn::replace_file(kvn::kMailFile, mail.data(), mail.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvn;
  if (size < MsgFileHeader::kSize + 1) return 0;
  setup_once();
  // The first byte chooses whether the header's sector count fits the circle given (most real
  // damage) or is taken as it stands (a header that lies about the file).
  bool fit = data[0] & 1;
  ++data;
  --size;
  size_t circle = std::max<size_t>(128, (size - MsgFileHeader::kSize + 127) / 128 * 128);
  std::vector<uint8_t> file(1024 + circle, 0);
  std::memcpy(file.data(), data, MsgFileHeader::kSize);
  std::memcpy(file.data() + 1024, data + MsgFileHeader::kSize, size - MsgFileHeader::kSize);
  MsgFileHeader h;
  std::memcpy(h.data(), data, MsgFileHeader::kSize);
  if (fit) {
    h.set_sector_count(static_cast<uint16_t>(circle / 128));
    std::memcpy(file.data(), h.data(), MsgFileHeader::kSize);
  }
  // Written in place, not replaced: a run must cost little, and the descriptor is opened again.
  int fd = open_with_retries(kMsgFile, OpenMode::create);
  write_exact_at(fd, 0, file.data(), file.size());
  close_file(fd);

  tables_reset(default_host());
  msgbase_reset(default_host());
  notice_reset(default_host());
  default_host().cfg.set_maxrooms(kRooms);
  default_host().roomtab.assign(kRooms, RoomTabEntry{});
  default_host().msgs.fd = open_with_retries(kMsgFile, OpenMode::update);
  default_host().mail.fd = open_with_retries(kMailFile, OpenMode::update);
  default_host().files.room = open_with_retries(kRoomFile, OpenMode::update);
  hdr_reload(default_host());
  read_room(default_host(), kRoom);
  default_host().roombuf.set_name("Chat");
  default_host().roombuf.set_flags(kRoomInUse);
  default_host().roombuf.set_msg_count(8);

  // Messages in file order from the write position, as a room exchange reads them (a room list's
  // worth: each read may search a whole circle).
  if (msg_position(cur_file(default_host()), default_host().msgs.hdr.write_sector(), default_host().msgs.hdr.write_offset())) {
    for (size_t n = 0; n < 64 && msg_read(cur_file(default_host()), default_host().msgbuf); ++n) {
      if (strnlen(default_host().msgbuf.text, sizeof default_host().msgbuf.text) == sizeof default_host().msgbuf.text) __builtin_trap();
    }
  }
  // Locators as room lists and mailboxes hold them, taken from the bytes themselves.
  for (size_t i = 0; i + 6 <= std::min<size_t>(size, 60); i += 6) {
    msg_find(cur_file(default_host()), default_host().msgbuf, get32(data + i), get16(data + i + 4));
  }
  BaseCheck before = check_message_file(default_host().msgs.fd, kMsgFile);
  repair_message_file(default_host().msgs.fd, kMsgFile, {});
  check_message_file(default_host().msgs.fd, kMsgFile);

  hdr_reload(default_host());
  clear_message(default_host().msgbuf);
  std::memcpy(default_host().msgbuf.text, "a message stored into the damaged base", 39);
  std::memcpy(default_host().msgbuf.room, "Chat", 5);
  if (msg_store(default_host(), cur_file(default_host()), default_host().msgbuf)) msg_link(default_host(), cur_file(default_host()), default_host().msgbuf, nullptr, -1);
  if (file_size(default_host().msgs.fd) != static_cast<long long>(file.size())) __builtin_trap();
  host_files_close(default_host());
  (void)before;
  return 0;
}
