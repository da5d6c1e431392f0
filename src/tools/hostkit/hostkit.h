// The host kit: builds and inspects a host BBS's data set with the project's own record code, so
// that tests, the demo and a sysop can make and read host directories without the host program.
//
// Every function works on a host directory given by path. An edit loads the table file there with
// load_tables(false) (the file stays in place), changes it, and writes krvntabl.sys and
// krvnuser.sys back whole (each to a temporary file renamed into place); record files are updated
// in place, record by record, as the host does. While a function runs it uses the table globals of
// common/tables.h and the current directory as its workspace; it saves them first and puts them
// back before it returns, also when it fails, so a caller's loaded tables survive a call.
//
// Failures throw HostKitError with a message meant for the user (unknown names, duplicates, full
// tables, fields too long, a directory that is not a host directory). Nothing is ever cut to fit a
// field: a value that does not fit is refused.
//
// Owns nothing beyond the duration of a call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/records.h"

namespace kvn {

struct HostKitError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---- making a host directory ---------------------------------------------------------------------

struct HostOptions {
  std::string id = "1-555-0100";  // own node id (at most 19 characters)
  std::string name = "Korvane";   // own node name (at most 19)
  std::string sysop = "Sysop";    // the sysop's user name, user 0 (at most 19)
  uint16_t msg_sectors = 512;     // 128-byte sectors of krvnmsg.sys
  uint16_t mail_sectors = 256;    // and of krvnmail.sys
  uint16_t maxrooms = 32;         // at least 3 (Lobby, Mail, Aide)
  uint16_t maxlogtab = 32;        // user slots, at least 1 (the sysop)
  uint16_t calllog_slots = 0;     // entries of calllog.sys
  bool calllog_enabled = false;   // cfg flag bit 0; calllog.sys is made only when set
  bool node_table = true;         // netcfg flag bit 0: the table file holds the node table
  int16_t maxlogrec = 512;        // "#maxlogrec" of netconfg.inp and the size of netlog.sys
  uint8_t comport = 0;            // "#comport" of netconfg.inp and the cfg carrier port
  // The external ZMODEM program (dsz record) and its modcfg templates: lrzsz's sz and rz, started
  // through env since the host names one program for both; rz in its restricted mode.
  std::string dsz = "env";
  std::string zm_send_template = "sz -q %2$s";
  std::string zm_receive_template = "rz -q -R";
};

// Makes a complete host directory at `dir` (created when missing; refused when it already holds a
// table file): krvntabl.sys, krvnuser.sys, krvnlog.sys (sysop as user 0), empty krvnmsg.sys and
// krvnmail.sys, krvnroom.sys with rooms 0 "Lobby", 1 "Mail" and 2 "Aide", an empty krvnnet.sys,
// an empty duplicate table krvnvtx.sys, calllog.sys when the call log is enabled, and the net directory "net/" with netconfg.inp for the
// virtual modem and an empty netlog.sys as the log maker makes it.
void hostkit_init(const std::string& dir, const HostOptions& options);

// An empty message base: the 17-byte header (sectorCount = sectors, writeOffset 0, writeSector 0,
// oldestMsg 1, newestMsg 0), zeros up to byte 1024, then `sectors` zeroed sectors of 128 bytes.
void make_message_file(const std::string& path, uint16_t sectors);

// The netconfg.inp that init writes: the virtual modem's commands and every result word it can give.
std::string hostkit_netconfig_text(int16_t maxlogrec, uint8_t comport);

// ---- users ---------------------------------------------------------------------------------------

// Adds a user in the first free log slot: log table entry in use, its name in krvnuser.sys, its
// record in krvnlog.sys (name, in-use flag). Names are unique without regard to case. Returns the
// log record number.
int hostkit_add_user(const std::string& dir, const std::string& name);

struct UserInfo {
  int number;  // log record number
  std::string name;
};
std::vector<UserInfo> hostkit_users(const std::string& dir);  // the in-use slots, in table order
UserLogRecord hostkit_read_user(const std::string& dir, int number);

// ---- rooms ---------------------------------------------------------------------------------------

// Adds a room in the first free slot from 3 on, with a generation no room of the host has had (one
// above the highest in krvnroom.sys): the generation tells a room from one deleted and made anew in
// its slot, and marks of the duplicate table are kept per generation. `directory` not empty makes it a file directory room (flag 0x10); `download` also
// lets files be requested from it (0x40; needs a directory). `archive` not empty: stored messages are
// also appended to that name + ".ark". The room table entry is kept in step. Returns the room number.
int hostkit_add_room(const std::string& dir, const std::string& name,
                     const std::string& directory = "", bool download = false,
                     const std::string& archive = "");

struct RoomInfo {
  int number;
  RoomRecord record;
};
std::vector<RoomInfo> hostkit_rooms(const std::string& dir);  // the rooms in use
RoomRecord hostkit_read_room(const std::string& dir, int number);
// A room by name (case ignored), or by number when `room` is all digits and names no room; -1.
int hostkit_find_room(const std::string& dir, const std::string& room);

// ---- nodes ---------------------------------------------------------------------------------------

struct NodeSettings {
  std::string dial;       // complete dial command, e.g. "ATDT127.0.0.1:5002" (at most 39)
  std::string send_pw;    // presented when we call the node (at most 19)
  std::string expect_pw;  // the node must present it when it calls (at most 19)
  uint16_t flags = 0;     // NodeFlag bits; kNodeInUse is always added
  uint8_t options = 0;
  int16_t speed = 11;     // the record's value: below 12 a speed-table index (11: 38400 bps),
                          // else bps / 10; see hostkit_speed_field
};

// The speed field for a line speed in bps: the speed-table index when the speed is in the table
// (an index is always taken as the dial speed, whatever #modem-max-baud says), else bps / 10.
// Values below 12 are taken as an index already. Throws for anything else outside 300-115200.
int16_t hostkit_speed_field(long bps);

// Adds a node (id and name at most 19 characters; ids compared on their letters and digits without
// regard to case, names without regard to case; both must be unique) in the first slot not in use,
// or a new one at the end: its NodeRecord in krvnnet.sys, its NetNode summary in the table
// (refresh_netnode) and node_count in step. Returns the node index.
int hostkit_add_node(const std::string& dir, const std::string& id, const std::string& name,
                     const NodeSettings& settings = {});

// What `hostkit_set_node` changes; fields left empty stay as they are.
struct NodeChange {
  std::optional<std::string> name, dial, send_pw, expect_pw;
  uint16_t set_flags = 0;
  uint16_t clear_flags = 0;  // kNodeInUse cannot be cleared here
  std::optional<uint8_t> options;
  std::optional<int16_t> speed;
};
void hostkit_set_node(const std::string& dir, const std::string& id, const NodeChange& change);

// Shares a room (name, or number as in hostkit_find_room) with a node: the first empty SharedRoom
// entry of the node gets the room's current gen, its number and lastmess = the room's current high,
// so only messages stored later are sent. Refused for rooms 0 to 2 (the host's own, never shared),
// when already shared, and when all 32 entries are taken. Returns the entry index.
int hostkit_share(const std::string& dir, const std::string& room, const std::string& node_id);
// Ends the sharing of a room with a node: every SharedRoom entry of the node naming the room, of any
// generation, is emptied (the spare byte stays). `room` as in hostkit_find_room, or the number of a
// room no longer in use. Refused when no entry names the room. Returns the number of entries emptied.
int hostkit_unshare(const std::string& dir, const std::string& room, const std::string& node_id);

struct NodeInfo {
  int index;
  NodeRecord record;   // from krvnnet.sys
  NetNode summary;     // from the table file (zero when the table holds no node table)
};
std::vector<NodeInfo> hostkit_nodes(const std::string& dir);  // the nodes in use
NodeRecord hostkit_read_node(const std::string& dir, int index);
int hostkit_find_node(const std::string& dir, const std::string& id);  // index or -1

// ---- recovery -------------------------------------------------------------------------------------

// Where `kvnhost request` stores by default: a directory of its own, so that a file another node
// offers never lands among the host's files.
constexpr const char* kDownloadsDir = "downloads";

// What a recovery needs when no copy of the table was kept (kTableKeepFile): the data files do not
// hold the own node id and name.
struct RecoverOptions {
  std::string id, name;
};

// Brings a host directory whose krvntabl.sys is missing (a crash, a kill, a failed load: the
// networker leaves it deleted, as the host format intends) back to a working one, as the host does
// when it finds no table file: the configuration records from the copy kept at the last load or
// kit edit (kTableKeepFile; a host whose networker kept none there: kOldTableKeepFile; without
// either, defaults, the call log's size and the #comport of netconfg.inp), the
// room table from krvnroom.sys, the node table from krvnnet.sys, the user names from krvnuser.sys
// (or krvnlog.sys), and the two message files' headers put right after a store that was cut off
// (repair_message_file). Refused while a networker runs in the directory (it holds net/netlog.sys)
// and done nothing when the table file is there and loads. Returns what it did, a line each.
std::vector<std::string> hostkit_recover(const std::string& dir, const RecoverOptions& options);

// ---- for commands of other subsystems ------------------------------------------------------------

// Runs `work` with the host's tables loaded into the globals and the host directory as the current
// directory; afterwards writes krvntabl.sys and krvnuser.sys back (hostkit_edit only) and restores
// the caller's globals and directory. An exception from `work` leaves the files unwritten. Inside
// `work` the current directory is the host directory: name files relative to it, and give nested
// host-kit calls an absolute directory.
void hostkit_edit(const std::string& dir, const std::function<void()>& work);
void hostkit_view(const std::string& dir, const std::function<void()>& work);

// Throws when `value` does not fit a text field of `width` bytes (width - 1 characters) or holds a
// control byte.
void hostkit_check_length(const std::string& what, const std::string& value, size_t width);

}  // namespace kvn
