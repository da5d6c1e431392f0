// A host directory with just what the message base touches, made from the records themselves so
// the sector counts, room lists and users are chosen per test.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/host.h"
#include "common/hostfiles.h"
#include "common/netconfig.h"
#include "common/netlog.h"
#include "common/nodes.h"
#include "common/tables.h"
#include "msgbase/msgfile.h"
#include "msgbase/userlog.h"
#include "msgbase/netformat.h"
#include "msgbase/notice.h"
#include "msgbase/store.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace kvn::test {

// Builds a complete small host on disk and in default_host(): message, mail, room, user and net
// log files, a fixed clock and a node identity. make_base writes the files first, then opens them,
// and only then loads the headers and the first room, since each step needs the one before. The
// helpers below fill the shared msgbuf, store it in a room and return where it went, so that a
// test can look it up again. Tests, helpers and the code under test all work on that one host, so
// the current room and msgbuf carry over from call to call.
constexpr int kRooms = 8;
constexpr int kUsers = 4;
constexpr int kChat = 3;  // a room above the fixed ones

// The header takes the front of a 1024-byte area and each sector adds 128 zero bytes, so 64
// sectors give 9216 bytes. With the oldest number at 1, the first message stored gets number 1.
inline std::string empty_base(uint16_t sectors) {
  std::string f(1024 + 128 * static_cast<size_t>(sectors), '\0');
  MsgFileHeader h;
  h.set_sector_count(sectors);
  h.set_oldest_msg(1);
  std::memcpy(&f[0], h.data(), MsgFileHeader::kSize);
  return f;
}

struct MsgBaseTest : ::testing::Test {
  ScratchDir dir;
  // These sizes are read only by make_base. A test that changes them has to call it again for the
  // change to count.
  uint16_t msg_sectors = 64;
  uint16_t mail_sectors = 32;
  uint16_t list_size = 8;

  void SetUp() override { make_base(); }
  // The fake clock is switched off so that tests run later in the same process do not inherit its
  // fixed time.
  void TearDown() override {
    host_files_close(default_host());
    fake_clock_disable();
  }

  void make_base() {
    host_files_close(default_host());
    test::reset_state(test::Layer::msgbase);
    set_notice_sink(default_host(), aide_notice);
    WallTime t{2026, 12, 23, 14, 30, 9, 0};
    fake_clock_enable(t);
    default_host().cfg.set_maxrooms(kRooms);
    default_host().cfg.set_maxlogtab(kUsers);
    default_host().cfg.set_node_name("Home");
    default_host().cfg.set_node_id("1-555-0100");
    default_host().roomtab.assign(kRooms, RoomTabEntry{});
    const char* names[] = {"Lobby", "Mail", "Aide", "Chat", "Tech", "Games", "", ""};
    std::string rooms;
    for (int i = 0; i < kRooms; ++i) {
      RoomRecord r;
      if (names[i][0]) {
        r.set_gen(static_cast<uint16_t>(i + 1));
        r.set_name(names[i]);
        r.set_flags(kRoomInUse);
        r.set_msg_count(list_size);
      }
      rooms.append(reinterpret_cast<const char*>(r.data()), RoomRecord::kSize);
    }
    write_file(kRoomFile, rooms);
    std::string users;
    for (int i = 0; i < kUsers; ++i) {
      UserLogRecord u;
      u.set_name("User" + std::to_string(i));
      u.set_flags(1);
      users.append(reinterpret_cast<const char*>(u.data()), UserLogRecord::kSize);
    }
    write_file(kLogFile, users);
    write_file(kMsgFile, empty_base(msg_sectors));
    write_file(kMailFile, empty_base(mail_sectors));
    write_file("netlog.sys", std::string(2 + 69 * 512, '\0'));
    default_host().msgs.fd = open_host_file(kMsgFile);
    default_host().mail.fd = open_host_file(kMailFile);
    default_host().files.room = open_host_file(kRoomFile);
    default_host().files.log = open_host_file(kLogFile);
    default_host().files.netlog = open_host_file("netlog.sys");
    hdr_reload(default_host());
    read_room(default_host(), 0);
  }

  // Rewrites one header on disk and in memory.
  void set_header(int fd, const MsgFileHeader& h) {
    ASSERT_TRUE(write_exact_at(fd, 0, h.data(), MsgFileHeader::kSize));
    // Without the reload, the next store would go on working with the header held in memory before
    // the change.
    hdr_reload(default_host());
  }

  // The texts of the net log, oldest first.
  std::vector<std::string> log_texts() {
    std::vector<std::string> out;
    uint8_t ib[2];
    read_exact_at(default_host().files.netlog, 0, ib, 2);
    unsigned index = get16(ib);
    for (unsigned i = 0; i < 512; ++i) {
      NetLogRecord r;
      // The index names the slot where the oldest entry lies once the log has wrapped. With index
      // 5 the order is 5 to 511, then 0 to 4. Before that, the slots from the index on are unused
      // and are skipped by their type.
      read_exact_at(default_host().files.netlog, 2 + 69ull * ((index + i) % 512), r.data(), 69);
      if (r.type()) out.push_back(r.text());
    }
    return out;
  }
  bool logged(const std::string& part) {
    for (const auto& t : log_texts()) {
      if (t.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

// A string literal with its embedded NULs.
template <size_t N>
std::string bytes(const char (&s)[N]) {
  // Drops only the NUL the compiler adds: "Mt\0" gives three bytes, with the written NUL kept.
  return std::string(s, N - 1);
}

inline void set(char* field, size_t size, const std::string& v) {
  copy_cstr(field, size, v.c_str());
}
// The size comes from sizeof, so this works only for fields that are char arrays.
#define SETF(field, value) set(default_host().msgbuf.field, sizeof default_host().msgbuf.field, value)

// Stores msgbuf in `room` (mail when room is 1, for user `user`); returns (number, sector).
inline MsgLoc store_in(int room, int user = -1) {
  // The room is read only when it is not current, so changes a test made in roombuf but did not
  // save are still there for the store.
  if (default_host().cur_room != room) read_room(default_host(), room);
  MsgFileHeader& h = cur_file(default_host()).hdr;
  // Taken before the store, which moves the write position on. A message is looked up by the
  // sector it begins in.
  uint16_t sector = h.write_sector();
  EXPECT_TRUE(msg_store(default_host(), cur_file(default_host()), default_host().msgbuf));
  if (user >= 0) {
    UserLogRecord user_log;
    log_read(default_host(), user_log, user);
    msg_link(default_host(), cur_file(default_host()), default_host().msgbuf, &user_log, user);
  } else {
    msg_link(default_host(), cur_file(default_host()), default_host().msgbuf, nullptr, -1);
  }
  return MsgLoc{cur_file(default_host()).hdr.newest_msg(), sector};
}

inline void post(int room, const std::string& author, const std::string& text) {
  clear_message(default_host().msgbuf);
  SETF(author, author);
  SETF(text, text);
  SETF(room, room == 1 ? "Mail" : "Chat");
  store_in(room);
}

}  // namespace kvn::test
