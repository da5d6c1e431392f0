// The host's table file krvntabl.sys and the user-name file krvnuser.sys.
//
// krvntabl.sys, all numbers 16-bit little-endian:
//   header     six words: 854, 1493, room table size, log table size, event table size, 128
//   cfg        854 bytes              modcfg   1493 bytes            netcfg   128 bytes
//   logtab     maxlogtab x 5          roomtab  maxrooms x 34         events   event count x 4
//   nettab     node_count x 319, only when netcfg flag bit 0 is set and node_count is not 0
//   dsz, redir, doorway   64 bytes each
// The header words are the version check: a table written by a host whose records have other sizes
// is refused. krvnuser.sys holds maxlogtab names of 20 bytes.
//
// Loads into and writes back from a Host (common/host.h), which holds cfg, modcfg, netcfg, logtab,
// roomtab, the event table, nettab, the user names, the dsz, redir and doorway records, the two
// message files' header copies (loaded here, kept up to date by the message base), cur_room and
// roombuf.
#pragma once

#include <string>
#include <vector>

#include "common/records.h"

namespace kvn {

struct Host;

constexpr const char* kTableFile = "krvntabl.sys";
constexpr const char* kUserFile = "krvnuser.sys";
constexpr const char* kMsgFile = "krvnmsg.sys";
constexpr const char* kMailFile = "krvnmail.sys";
constexpr const char* kRoomFile = "krvnroom.sys";
constexpr const char* kNodeFile = "krvnnet.sys";
constexpr const char* kLogFile = "krvnlog.sys";
constexpr const char* kCallLogFile = "calllog.sys";
// Where load_tables(true) puts krvntabl.sys instead of deleting it: the host sees no table file
// while the networker runs, as it expects, and `kvnhost recover` still finds what no data file
// holds (own node id and name, configuration records) after a crash or a kill. A hidden directory
// of the host directory: received files land only directly in the net directory or in the
// directory a request names, never inside it, and its name is one a received file may not take.
constexpr const char* kTableKeepDir = ".kvn-keep";
constexpr const char* kTableKeepFile = ".kvn-keep/krvntabl.sys";
// Where networkers before the keep directory kept it; recover still reads it when nothing else
// was kept.
constexpr const char* kOldTableKeepFile = "krvntabl.bak";

void tables_reset(Host& host);

// Every failure is fatal: the message is printed as it stands, krvntabl.sys is deleted and the
// program ends with status 2.
// `name`: another copy of the table file to read (the host kit reads the kept copy while a
// networker runs); it is never set aside.
bool load_tables(Host& host, bool delete_after, const char* name = kTableFile);
// Decodes the bytes of a whole table file into the tables (runner marker included); nullptr, or
// the failure text load_tables would end the program with.
const char* decode_table_file(Host& host, const std::vector<uint8_t>& bytes);
// A start-up that fails before it has changed anything (netconfg.inp or a host data file missing)
// puts the table file back exactly as this load found it, so a typo does not leave the host
// without its tables. Once the run may change the tables (loaded_table_in_use), it does nothing.
void restore_loaded_table(Host& host);
void loaded_table_in_use(Host& host);
// Writes krvntabl.sys and krvnuser.sys each to a temporary file and renames it into place, so a
// failure leaves the old file alone; reports "Can't make %s (%d)\n" and returns false. When
// krvntabl.sys could not be written, the copy kept at load goes back under its name, so the host
// and the next run still find a table (older by this run's changes); the net log and the
// console say which happened.
bool save_tables(Host& host, bool free_after);
// The bytes save_tables writes for krvntabl.sys (also used by the host kit).
std::vector<uint8_t> encode_table_file(Host& host);
std::vector<uint8_t> encode_user_file(Host& host);

// cur_room = n and roombuf = room record n of krvnroom.sys (open in host.files); a short read
// crashes with 0x300.
void read_room(Host& host, int n);
// roombuf is not the room it should be (`room` as the diagnostic calls it: "mail", "aide"): leaves
// "roombuf.name[ROOM]=NAME=!" in a dated file in the host directory, then crashes with `code`.
[[noreturn]] void room_buf_misnamed(Host& host, const char* room, unsigned code);

// One of the host's own files (krvntabl.sys, krvnvtx.sys, ...) in its host directory (Host::dir);
// the bare name where that is the current directory. The log texts name the file alone.
std::string host_path(const Host& host, const std::string& name);
// The net directory prefix joined with a file name ("" or a directory ending in '/' or '\\' gets no
// second separator).
std::string net_path(Host& host, const std::string& name);
// The path of a call's work file (a received batch, a room's messages, a check): in the line's
// own folder when it has one (Host::line_dir), else in the net directory.
std::string work_path(Host& host, const std::string& name);
std::string make_path(const std::string& dir, const std::string& name);

}  // namespace kvn
