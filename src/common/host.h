// A Host: everything loaded from one host directory for a whole run, in one object.
//
// Owns: the tables of krvntabl.sys and krvnuser.sys (common/tables.h) with the current room and
// its record, netconfg.inp's settings (common/netconfig.h), the open host files (common/hostfiles.h)
// with the net log's notice sink and the call reporter, the two message files and the message in
// memory (common/message_file.h, operated on by msgbase/), the duplicate table (rooms/vortex.h) and the
// route table (mail/route.h). Each program's main makes one (default_host()); a test may make
// several, one per host directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/host.h"
#include "common/callstate.h"
#include "common/hostfiles.h"
#include "common/message_file.h"
#include "common/netconfig.h"
#include "common/netlog.h"
#include "common/records.h"

namespace kvn {

// The duplicate table in memory: the entries in file order and their index by key.
struct VortexTable {
  static constexpr size_t kIdWidth = 20;
  // (originating node id reduced and lower-cased, room generation)
  struct Key {
    char id[kIdWidth] = {};
    uint16_t gen = 0;
    bool operator==(const Key& o) const {
      return gen == o.gen && std::memcmp(id, o.id, kIdWidth) == 0;
    }
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      uint64_t h = 1469598103934665603ull ^ k.gen;
      for (char c : k.id) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
      return static_cast<size_t>(h);
    }
  };
  std::vector<VortexEntry> entries;
  // The first entry of each key: a lookup finds what a search in file order would find first.
  std::unordered_map<Key, int, KeyHash> index_by_key;
  // The free entries of the loaded file, in file order; vtx_note takes them before growing.
  std::vector<int> free_entries;
  size_t next_free = 0;
  // A save failed and has not been followed by one that went through: the marks since then are
  // only in memory, and each later save writes them all.
  bool save_failing = false;
};

struct Host {
  // krvntabl.sys and krvnuser.sys
  ConfigRecord cfg;
  ModemConfigRecord modcfg;
  NetBlock netcfg;
  std::vector<LogTabEntry> logtab;
  std::vector<RoomTabEntry> roomtab;
  std::vector<uint8_t> event_table;
  std::vector<NetNode> nettab;
  std::vector<UserName> user_names;
  PathRecord dsz_record, redir_record, doorway_record;
  // The table file while it is being loaded (closed and deleted by a fatal error), and whether
  // the loaded file lies in the keep directory with nothing changed since.
  int table_fd = -1;
  bool table_set_aside = false;

  // The current room and its record of krvnroom.sys.
  int cur_room = 0;
  RoomRecord roombuf;

  NetConfig netconfig{};
  NetconfigHooks netconfig_hooks;
  NetconfigReading netconfig_reading;

  HostFiles files;
  // Where notices go, and whether one is being posted (a notice never breeds more of them).
  NoticeSink notice_sink = nullptr;
  bool posting_notice = false;
  // What the call in progress has put in the net log and the Aide room (common/netlog.h).
  CallShare call_share;
  // The name of the node of the latest call, as the call gave it (its Call's node_name): appended
  // to Aide-room notices.
  std::string call_node_name;
  // Told what the calls for this host do (common/callstate.h): the networker's call state file and
  // progress lines, kvnxfer's progress line; none by default.
  std::unique_ptr<CallReporter> reporter;

  MessageFile msgs{"krvnmsg.sys", *this};
  MessageFile mail{"krvnmail.sys", *this};
  MessageRecord msgbuf{};
  // Between the start of msg_store and the end of msg_link: Aide-room notices wait meanwhile, in
  // pending_notices.
  bool storing = false;
  std::deque<std::string> pending_notices;

  VortexTable vortex;
  std::vector<RouteRecord> route_table;

  // Where a call's received work files lie (work_path, common/tables.h): empty for the net
  // directory itself. With several lines each line but the first has a folder of its own there
  // (net/lineN), set in the line's process, so that two lines' receipts never meet.
  std::string line_dir;
  // The host directory, where krvntabl.sys, the message files, krvnvtx.sys, mailrout.sys and the
  // rest of the host's own files are (host_path, common/tables.h): empty for the current directory,
  // where each program runs; a test with two hosts in one process gives each its own.
  std::string dir;

  // The message file a room's messages are in: room 1 (Mail) is krvnmail.sys, any other room
  // krvnmsg.sys.
  MessageFile& file_of_room(int room) { return room == 1 ? mail : msgs; }
};

// The host of a program that serves one host directory: made at first use, lives for the run.
Host& default_host();

}  // namespace kvn
