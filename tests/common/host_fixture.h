// A small host directory made from the records themselves, for the tests of the foundation, the
// networker and the log tools (which must not wait for the host kit).
#pragma once

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "common/host.h"
#include "common/hostfiles.h"
#include "common/netconfig.h"
#include "common/netlog.h"
#include "common/nodes.h"
#include "common/tables.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace kvn::test {

struct HostSpec {
  uint16_t maxlogtab = 4;
  uint16_t maxrooms = 4;
  uint8_t events = 2;
  bool node_table = true;
  int nodes = 2;
  int maxlogrec = 8;           // 0: no "#maxlogrec" line
  bool make_netlog = true;
  bool calllog = false;
  uint16_t calllog_slots = 3;
  std::string net_dir = "net/";
  std::string netconfig_extra;  // more lines of netconfg.inp
};

inline void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  write_file(path, std::string(bytes.begin(), bytes.end()));
}

template <typename Rec>
std::string image(const Rec& r) {
  return std::string(reinterpret_cast<const char*>(r.data()), Rec::kSize);
}

inline NodeRecord fixture_node(int i) {
  NodeRecord r;
  r.set_id("1-555-01" + std::to_string(10 + i));
  r.set_name("Node" + std::to_string(i));
  r.set_flags(kNodeInUse);
  return r;
}

// Resets the state of the folders up to msgbase/ (test::reset_state), sets the table globals to the host described and
// writes the host's files into the current directory: krvntabl.sys, krvnuser.sys, krvnmsg.sys,
// krvnmail.sys, krvnroom.sys (rooms Lobby, Mail, Aide), krvnnet.sys, krvnlog.sys, calllog.sys when
// enabled, net_dir netconfg.inp and netlog.sys.
inline void make_host(const HostSpec& s) {
  test::reset_state(test::Layer::msgbase);
  default_host().cfg.set_maxlogtab(s.maxlogtab);
  default_host().cfg.set_maxrooms(s.maxrooms);
  default_host().cfg.set_event_count(s.events);
  default_host().cfg.set_node_name("Fixture");
  default_host().cfg.set_node_id("1-555-0100");
  default_host().cfg.set_sysop("Sysop");
  default_host().cfg.set_calllog_slots(s.calllog_slots);
  if (s.calllog) default_host().cfg.set_flags(1);
  default_host().cfg.data()[500] = 0x5A;  // a byte the networker does not interpret
  default_host().modcfg.data()[1000] = 0xA5;
  default_host().netcfg.set_flags(s.node_table ? 1 : 0);
  default_host().netcfg.set_node_count(static_cast<uint16_t>(s.nodes));
  default_host().netcfg.set_net_dir(s.net_dir);
  default_host().logtab.assign(s.maxlogtab, LogTabEntry{});
  default_host().logtab[0].set_flags(1);
  default_host().roomtab.assign(s.maxrooms, RoomTabEntry{});
  const char* names[] = {"Lobby", "Mail", "Aide"};
  std::string rooms;
  for (int i = 0; i < s.maxrooms; ++i) {
    RoomRecord r;
    if (i < 3) {
      r.set_gen(1);
      r.set_name(names[i]);
      r.set_flags(kRoomInUse);
      default_host().roomtab[i].set_gen(1);
      default_host().roomtab[i].set_name(names[i]);
      default_host().roomtab[i].set_flags(kRoomInUse);
    }
    rooms += image(r);
  }
  default_host().event_table.assign(s.events * 4u, 0x11);
  std::string net;
  default_host().nettab.assign(s.nodes, NetNode{});
  for (int i = 0; i < s.nodes; ++i) {
    NodeRecord r = fixture_node(i);
    refresh_netnode(default_host().nettab[i], r);
    net += image(r);
  }
  default_host().dsz_record.set("dsz");
  default_host().redir_record.set("redir");
  default_host().doorway_record.set("doorway");
  default_host().user_names.assign(s.maxlogtab, UserName{});
  default_host().user_names[0].set_name("Sysop");
  write_bytes(kTableFile, encode_table_file(default_host()));
  write_bytes(kUserFile, encode_user_file(default_host()));
  std::string msg(1024, '\0');
  msg[3] = 8;
  write_file(kMsgFile, msg);
  write_file(kMailFile, msg);
  write_file(kRoomFile, rooms);
  write_file(kNodeFile, net);
  UserLogRecord u;
  u.set_name("Sysop");
  u.set_flags(1);
  write_file(kLogFile, image(u) + std::string(929 * (s.maxlogtab - 1), '\0'));
  if (s.calllog) write_file(kCallLogFile, std::string(6 + 28 * s.calllog_slots, '\0'));
  if (!s.net_dir.empty()) mkdir(s.net_dir.c_str(), 0777);
  std::string conf = s.maxlogrec ? "#maxlogrec " + std::to_string(s.maxlogrec) + "\n" : "";
  write_file(make_path(s.net_dir, "netconfg.inp"), conf + s.netconfig_extra);
  if (s.make_netlog) {
    int slots = s.maxlogrec ? s.maxlogrec : 512;
    write_file(make_path(s.net_dir, "netlog.sys"), std::string(2 + 69 * slots, '\0'));
  }
}

// Record `slot` of a net log file's bytes.
inline NetLogRecord log_slot(const std::string& bytes, int slot) {
  NetLogRecord r;
  bytes.copy(reinterpret_cast<char*>(r.data()), NetLogRecord::kSize, 2 + 69 * slot);
  return r;
}

inline int log_index(const std::string& bytes) {
  return get16(reinterpret_cast<const uint8_t*>(bytes.data()));
}

}  // namespace kvn::test
