// The host BBS's shared records, as exact byte images with named accessors.
//
// The host owns these layouts; the networker preserves every byte it does not interpret. Each
// record is a std::array of its on-disk size (static_asserted), so a record can be read and written
// in one piece, and its fields are reached only through the accessors below, at the offsets the host
// uses. All numbers are little-endian; a "string" is NUL-terminated inside its field and a field of
// n bytes holds at most n - 1 characters.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/bytes.h"

namespace kvn {

template <size_t N>
struct ByteImage {
  static constexpr size_t kSize = N;
  std::array<uint8_t, N> b{};
  uint8_t* data() { return b.data(); }
  const uint8_t* data() const { return b.data(); }
  void clear() { b.fill(0); }
 protected:
  uint16_t u16(size_t off) const { return get16(&b[off]); }
  uint32_t u32(size_t off) const { return get32(&b[off]); }
  void set_u16(size_t off, uint16_t v) { put16(&b[off], v); }
  void set_u32(size_t off, uint32_t v) { put32(&b[off], v); }
  std::string str(size_t off, size_t w) const { return get_str(&b[off], w); }
  void set_text(size_t off, size_t w, const std::string& s) { set_str(&b[off], w, s); }
};

// ---- configuration record `cfg` (table file block 1) -------------------------------------------
//   0  runner marker          1  call-log slots (16)     3  own node name (60)
//  63  own node id (60)     123  sysop user name (30)  836  flags (bit 0: call log enabled)
// 840  maxlogtab (16)       842  maxrooms (16)          846  carrier port (signed 8)
// 850  event count (8)
struct ConfigRecord : ByteImage<854> {
  uint8_t runner_marker() const { return b[0]; }
  void set_runner_marker(uint8_t v) { b[0] = v; }
  uint16_t calllog_slots() const { return u16(1); }
  void set_calllog_slots(uint16_t v) { set_u16(1, v); }
  std::string node_name() const { return str(3, 60); }
  void set_node_name(const std::string& s) { set_text(3, 60, s); }
  std::string node_id() const { return str(63, 60); }
  void set_node_id(const std::string& s) { set_text(63, 60, s); }
  std::string sysop() const { return str(123, 30); }
  void set_sysop(const std::string& s) { set_text(123, 30, s); }
  uint8_t flags() const { return b[836]; }
  void set_flags(uint8_t v) { b[836] = v; }
  bool calllog_enabled() const { return b[836] & 1; }
  uint16_t maxlogtab() const { return u16(840); }
  void set_maxlogtab(uint16_t v) { set_u16(840, v); }
  uint16_t maxrooms() const { return u16(842); }
  void set_maxrooms(uint16_t v) { set_u16(842, v); }
  int8_t carrier_port() const { return static_cast<int8_t>(b[846]); }
  void set_carrier_port(int8_t v) { b[846] = static_cast<uint8_t>(v); }
  uint8_t event_count() const { return b[850]; }
  void set_event_count(uint8_t v) { b[850] = v; }
};

// ---- modem configuration record `modcfg` (table file block 2) ------------------------------------
// 132  external send command template (64)     196  external receive command template (64)
struct ModemConfigRecord : ByteImage<1493> {
  std::string send_template() const { return str(132, 64); }
  void set_send_template(const std::string& s) { set_text(132, 64, s); }
  std::string receive_template() const { return str(196, 64); }
  void set_receive_template(const std::string& s) { set_text(196, 64, s); }
};

// ---- network block `netcfg` (table file block 3) ---------------------------------------------
//   0  flags (bit 0: the table file holds a node table)    1  node_count (16)    3  net_dir (string)
struct NetBlock : ByteImage<128> {
  static constexpr size_t kNetDirWidth = 125;
  uint8_t flags() const { return b[0]; }
  void set_flags(uint8_t v) { b[0] = v; }
  bool has_node_table() const { return b[0] & 1; }
  uint16_t node_count() const { return u16(1); }
  void set_node_count(uint16_t v) { set_u16(1, v); }
  std::string net_dir() const { return str(3, kNetDirWidth); }
  void set_net_dir(const std::string& s) { set_text(3, kNetDirWidth, s); }
};

// A 64-byte record of the table file (dsz, redir, doorway).
struct PathRecord : ByteImage<64> {
  std::string text() const { return str(0, 64); }
  void set(const std::string& s) { set_text(0, 64, s); }
};

// ---- node flags (NetNode and NodeRecord share them) ------------------------------------------
enum NodeFlag : uint16_t {
  kNodeInUse = 0x0001,
  kNodeMailWaiting = 0x0002,
  kNodeFileRequests = 0x0004,
  kNodeLocal = 0x0008,
  kNodePoll = 0x0010,
  kNodeFilesToSend = 0x0020,
  kNodeNoCallout = 0x0040,
  kNodeHold = 0x0080,
  kNodeRouteMail = 0x0100,
  kNodeNoReversal = 0x2000,
  kNodeOnceADay = 0x4000,
};

constexpr int kSharedRooms = 32;
constexpr size_t kSharedRoomSize = 9;

// A shared-room list: 32 entries of 9 bytes, lastmess (32), gen (16; 0 = empty), room (16), spare.
// Both node records embed one at their own offset; the accessors take the entry number.
template <size_t N, size_t Base>
struct WithSharedRooms : ByteImage<N> {
  uint32_t room_lastmess(int i) const { return this->u32(Base + kSharedRoomSize * i); }
  void set_room_lastmess(int i, uint32_t v) { this->set_u32(Base + kSharedRoomSize * i, v); }
  uint16_t room_gen(int i) const { return this->u16(Base + kSharedRoomSize * i + 4); }
  void set_room_gen(int i, uint16_t v) { this->set_u16(Base + kSharedRoomSize * i + 4, v); }
  uint16_t room_number(int i) const { return this->u16(Base + kSharedRoomSize * i + 6); }
  void set_room_number(int i, uint16_t v) { this->set_u16(Base + kSharedRoomSize * i + 6, v); }
  const uint8_t* rooms_bytes() const { return &this->b[Base]; }
  uint8_t* rooms_bytes() { return &this->b[Base]; }
};

// ---- NetNode, one entry of `nettab` ----------------------------------------------------------
//   0 id hash (16)   2 name (20)   22 flags (16)   24 carried value (32)   28 last_call_day (16)
//  30 options (8)   31 rooms (32 x 9)
struct NetNode : WithSharedRooms<319, 31> {
  uint16_t id_hash() const { return u16(0); }
  void set_id_hash(uint16_t v) { set_u16(0, v); }
  std::string name() const { return str(2, 20); }
  void set_name(const std::string& s) { set_text(2, 20, s); }
  uint16_t flags() const { return u16(22); }
  void set_flags(uint16_t v) { set_u16(22, v); }
  uint32_t carried() const { return u32(24); }
  void set_carried(uint32_t v) { set_u32(24, v); }
  uint16_t last_call_day() const { return u16(28); }
  void set_last_call_day(uint16_t v) { set_u16(28, v); }
  uint8_t options() const { return b[30]; }
  void set_options(uint8_t v) { b[30] = v; }
};

// ---- NodeRecord, one record of krvnnet.sys --------------------------------------------------
//   0 id (20)   20 name (20)   40 send_pw (20)   60 expect_pw (20)   80 last_call_day (16)
//  82 carried value (32)   86 flags (16)   88 speed (16)   90 dial_string (40)   130 rooms (32 x 9)
// 418 options (8)
struct NodeRecord : WithSharedRooms<419, 130> {
  std::string id() const { return str(0, 20); }
  void set_id(const std::string& s) { set_text(0, 20, s); }
  std::string name() const { return str(20, 20); }
  void set_name(const std::string& s) { set_text(20, 20, s); }
  std::string send_pw() const { return str(40, 20); }
  void set_send_pw(const std::string& s) { set_text(40, 20, s); }
  std::string expect_pw() const { return str(60, 20); }
  void set_expect_pw(const std::string& s) { set_text(60, 20, s); }
  uint16_t last_call_day() const { return u16(80); }
  void set_last_call_day(uint16_t v) { set_u16(80, v); }
  uint32_t carried() const { return u32(82); }
  void set_carried(uint32_t v) { set_u32(82, v); }
  uint16_t flags() const { return u16(86); }
  void set_flags(uint16_t v) { set_u16(86, v); }
  int16_t speed() const { return static_cast<int16_t>(u16(88)); }
  void set_speed(int16_t v) { set_u16(88, static_cast<uint16_t>(v)); }
  std::string dial_string() const { return str(90, 40); }
  void set_dial_string(const std::string& s) { set_text(90, 40, s); }
  uint8_t options() const { return b[418]; }
  void set_options(uint8_t v) { b[418] = v; }
};

// ---- room table entry, `roomtab` ------------------------------------------------------------
//   0 gen (16)   2 name (20)   22 flags (16)   24 newest (32)   28 byte 144 copy   29 byte 145 copy
//  30 high (32)
struct RoomTabEntry : ByteImage<34> {
  uint16_t gen() const { return u16(0); }
  void set_gen(uint16_t v) { set_u16(0, v); }
  std::string name() const { return str(2, 20); }
  void set_name(const std::string& s) { set_text(2, 20, s); }
  uint16_t flags() const { return u16(22); }
  void set_flags(uint16_t v) { set_u16(22, v); }
  uint32_t newest() const { return u32(24); }
  void set_newest(uint32_t v) { set_u32(24, v); }
  uint8_t byte144() const { return b[28]; }
  void set_byte144(uint8_t v) { b[28] = v; }
  uint8_t byte145() const { return b[29]; }
  void set_byte145(uint8_t v) { b[29] = v; }
  uint32_t high() const { return u32(30); }
  void set_high(uint32_t v) { set_u32(30, v); }
};

// ---- MsgLoc: a message locator (number 32, start sector 16) ----------------------------------
struct MsgLoc {
  uint32_t number = 0;
  uint16_t sector = 0;
};
constexpr size_t kMsgLocSize = 6;

// ---- room record, krvnroom.sys -------------------------------------------------------------
//   0 gen (16)   2 name (40)   42 flags (16)   44 directory (64)   108 archive (36)
// 144, 145 bytes copied to the room table   146 high (32)   150 msg_count (16)
// 152 msgs: 256 x MsgLoc (number 32, sector 16)
enum RoomFlag : uint16_t { kRoomInUse = 0x0001, kRoomDirectory = 0x0010, kRoomDownload = 0x0040 };

struct RoomRecord : ByteImage<1688> {
  static constexpr int kMaxMsgs = 256;
  uint16_t gen() const { return u16(0); }
  void set_gen(uint16_t v) { set_u16(0, v); }
  std::string name() const { return str(2, 40); }
  void set_name(const std::string& s) { set_text(2, 40, s); }
  uint16_t flags() const { return u16(42); }
  void set_flags(uint16_t v) { set_u16(42, v); }
  std::string directory() const { return str(44, 64); }
  void set_directory(const std::string& s) { set_text(44, 64, s); }
  std::string archive() const { return str(108, 36); }
  void set_archive(const std::string& s) { set_text(108, 36, s); }
  uint8_t byte144() const { return b[144]; }
  uint8_t byte145() const { return b[145]; }
  uint32_t high() const { return u32(146); }
  void set_high(uint32_t v) { set_u32(146, v); }
  uint16_t msg_count() const { return u16(150); }
  void set_msg_count(uint16_t v) { set_u16(150, v); }
  MsgLoc msg(int i) const {
    return MsgLoc{u32(152 + kMsgLocSize * i), u16(152 + kMsgLocSize * i + 4)};
  }
  void set_msg(int i, MsgLoc m) {
    set_u32(152 + kMsgLocSize * i, m.number);
    set_u16(152 + kMsgLocSize * i + 4, m.sector);
  }
};

// ---- log table entry, `logtab` (log record number 16, flags 8 with bit 0 in use, 2 spare) ------
struct LogTabEntry : ByteImage<5> {
  uint16_t log_record() const { return u16(0); }
  void set_log_record(uint16_t v) { set_u16(0, v); }
  uint8_t flags() const { return b[2]; }
  void set_flags(uint8_t v) { b[2] = v; }
  bool in_use() const { return b[2] & 1; }
};

// A user-name record of krvnuser.sys.
struct UserName : ByteImage<20> {
  std::string name() const { return str(0, 20); }
  void set_name(const std::string& s) { set_text(0, 20, s); }
};

// ---- user log record, krvnlog.sys ----------------------------------------------------------
//   0 name (string, 30)   41 flags (bit 0 in use)   56 mailbox numbers: 64 x 32   312 sectors: 64 x 16
struct UserLogRecord : ByteImage<929> {
  static constexpr int kMailboxSlots = 64;
  std::string name() const { return str(0, 30); }
  void set_name(const std::string& s) { set_text(0, 30, s); }
  uint8_t flags() const { return b[41]; }
  void set_flags(uint8_t v) { b[41] = v; }
  bool in_use() const { return b[41] & 1; }
  uint32_t mail_number(int i) const { return u32(56 + 4 * i); }
  void set_mail_number(int i, uint32_t v) { set_u32(56 + 4 * i, v); }
  uint16_t mail_sector(int i) const { return u16(312 + 2 * i); }
  void set_mail_sector(int i, uint16_t v) { set_u16(312 + 2 * i, v); }
};

// ---- message file header, the first 17 bytes of krvnmsg.sys and krvnmail.sys -------------------
//   0 three bytes not interpreted   3 sectorCount (16)   5 writeOffset (16)   7 writeSector (16)
//   9 oldestMsg (32)   13 newestMsg (32)
struct MsgFileHeader : ByteImage<17> {
  uint16_t sector_count() const { return u16(3); }
  void set_sector_count(uint16_t v) { set_u16(3, v); }
  uint16_t write_offset() const { return u16(5); }
  void set_write_offset(uint16_t v) { set_u16(5, v); }
  uint16_t write_sector() const { return u16(7); }
  void set_write_sector(uint16_t v) { set_u16(7, v); }
  uint32_t oldest_msg() const { return u32(9); }
  void set_oldest_msg(uint32_t v) { set_u32(9, v); }
  uint32_t newest_msg() const { return u32(13); }
  void set_newest_msg(uint32_t v) { set_u32(13, v); }
};

// ---- net log record, netlog.sys ---------------------------------------------------------------
//   0 type (8; 0 = empty)   1 date: day number (16)   3 time code (16)   5 text (64)
struct NetLogRecord : ByteImage<69> {
  uint8_t type() const { return b[0]; }
  void set_type(uint8_t v) { b[0] = v; }
  uint16_t date() const { return u16(1); }
  void set_date(uint16_t v) { set_u16(1, v); }
  uint16_t time() const { return u16(3); }
  void set_time(uint16_t v) { set_u16(3, v); }
  std::string text() const { return str(5, 64); }
  void set_text(const std::string& s) { ByteImage::set_text(5, 64, s); }
};

// ---- call-log entry, calllog.sys ----------------------------------------------------------------
//   0 code   1 year-1900   2 month   3 day   4 hour   5 minute   6 speed/10 (signed 16)   8 text (20)
struct CallLogEntry : ByteImage<28> {
  void set_code(uint8_t v) { b[0] = v; }
  uint8_t code() const { return b[0]; }
  void set_when(int year1900, int month, int day, int hour, int minute) {
    b[1] = static_cast<uint8_t>(year1900);
    b[2] = static_cast<uint8_t>(month);
    b[3] = static_cast<uint8_t>(day);
    b[4] = static_cast<uint8_t>(hour);
    b[5] = static_cast<uint8_t>(minute);
  }
  void set_speed(int16_t v) { set_u16(6, static_cast<uint16_t>(v)); }
  std::string text() const { return str(8, 20); }
  void set_text(const std::string& s) { ByteImage::set_text(8, 20, s); }
};

static_assert(sizeof(ConfigRecord) == 854);
static_assert(sizeof(ModemConfigRecord) == 1493);
static_assert(sizeof(NetBlock) == 128);
static_assert(sizeof(NetNode) == 319);
static_assert(sizeof(NodeRecord) == 419);
static_assert(sizeof(RoomTabEntry) == 34);
static_assert(sizeof(RoomRecord) == 1688);
static_assert(sizeof(LogTabEntry) == 5);
static_assert(sizeof(UserName) == 20);
static_assert(sizeof(UserLogRecord) == 929);
static_assert(sizeof(MsgFileHeader) == 17);
static_assert(sizeof(NetLogRecord) == 69);
static_assert(sizeof(CallLogEntry) == 28);

// ---- duplicate table entry, krvnvtx.sys (layout in rooms/vortex.h) ------------------------------
struct VortexEntry : ByteImage<30> {
  std::string orig_id() const { return str(0, 20); }
  void set_orig_id(const std::string& s) { set_text(0, 20, s); }
  bool is_free() const { return b[0] == 0; }
  uint16_t gen() const { return u16(20); }
  void set_gen(uint16_t v) { set_u16(20, v); }
  uint16_t date() const { return u16(22); }
  void set_date(uint16_t v) { set_u16(22, v); }
  uint16_t time() const { return u16(24); }
  void set_time(uint16_t v) { set_u16(24, v); }
  uint32_t my_vtx() const { return u32(26); }
  void set_my_vtx(uint32_t v) { set_u32(26, v); }
};
static_assert(sizeof(VortexEntry) == 30);

// ---- route table record, mailrout.sys (layout in mail/route.h) ----------------------------------
struct RouteRecord : ByteImage<40> {
  static constexpr size_t kIdWidth = 20;
  std::string dest() const { return str(0, kIdWidth); }
  void set_dest(const std::string& s) { set_text(0, kIdWidth, s); }
  std::string next_hop() const { return str(kIdWidth, kIdWidth); }
  void set_next_hop(const std::string& s) { set_text(kIdWidth, kIdWidth, s); }
};
static_assert(sizeof(RouteRecord) == 40);

}  // namespace kvn
