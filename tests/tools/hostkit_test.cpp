// The host kit's library: the files a new host directory holds, and records added to it landing at
// the host's offsets in both the table file and the record files.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/host.h"
#include "common/bytes.h"
#include "common/hostfiles.h"
#include "common/netconfig.h"
#include "common/nodes.h"
#include "common/tables.h"
#include "platform/platform.h"
#include "support/test_support.h"
#include "tools/hostkit/hostkit.h"

namespace kvn {
namespace {

using test::read_bytes;
using test::ScratchDir;

// The table file opens with six 16-bit header words (12 bytes) and then blocks of 854, 1493 and
// 128 bytes, so the log table starts at byte 2487. The tables after it have sizes that depend on
// the host's options, and every offset into them is counted from here.
constexpr size_t kTableBase = 12 + 854 + 1493 + 128;  // where the log table starts
// Start of the 128-byte block, byte 2359. The tests read bit 0 of its first byte as the node table
// switch, and the 16-bit word right after that byte as the node count.
constexpr size_t kNetcfgAt = 12 + 854 + 1493;

// The tests repeat these counts as literals (8 users, 10 rooms, 3 call log slots, 20 net log
// records), and some fill the user and room tables to the limit, so a number changed here has to
// change there too.
HostOptions small_host() {
  HostOptions o;
  o.id = "1-555-0100";
  o.name = "Alpha";
  o.sysop = "Sam Sysop";
  o.msg_sectors = 16;
  o.mail_sectors = 8;
  o.maxrooms = 10;
  o.maxlogtab = 8;
  o.calllog_slots = 3;
  o.calllog_enabled = true;
  o.maxlogrec = 20;
  return o;
}

// Log entries take 5 bytes and room entries 34. With small_host(), room 3 is at 2487 + 40 + 102 =
// 2629.
size_t roomtab_at(const HostOptions& o, int n) { return kTableBase + o.maxlogtab * 5 + n * 34; }
// Node entries of 319 bytes follow room entries for all `maxrooms`, used or not, so adding a room
// does not move them. With small_host(), entry 0 is at 2867 and entry 1 at 3186. An `i` equal to
// the node count gives the end of the node table.
size_t nettab_at(const HostOptions& o, int i) {
  return kTableBase + o.maxlogtab * 5 + o.maxrooms * 34 + i * 319;
}

// Reads the string that starts at `off`, with the rest of the file as the upper bound. `off` must
// lie inside the file, since the length is an unsigned difference.
std::string text_at(const std::vector<unsigned char>& b, size_t off) {
  return get_str(&b[off], b.size() - off);
}

// Each test gets its own new host in a scratch directory that is also the current directory, so
// the relative names the table loader uses lead to this host.
class HostKitTest : public ::testing::Test {
 protected:
  void SetUp() override { hostkit_init(dir.path(), o); }
  // default_host() is shared by the whole process, so whatever a test loaded into it is dropped
  // before the next test starts.
  void TearDown() override { tables_reset(default_host()); }
  std::vector<unsigned char> table() { return read_bytes(dir.file(kTableFile)); }
  ScratchDir dir;
  HostOptions o = small_host();
};

// Sizes follow from small_host(): the table file is 2487 + 40 + 340 + 192 = 3059 bytes, with no
// node entries yet, and the net log is 2 + 69 * 20 = 1382. The node file exists but is empty.
TEST_F(HostKitTest, InitMakesEveryFileAtItsSize) {
  struct Want {
    const char* name;
    size_t size;
  } wants[] = {
      {"krvntabl.sys", kTableBase + 8 * 5 + 10 * 34 + 3 * 64},
      {"krvnuser.sys", 8 * 20},
      {"krvnlog.sys", 8 * 929},
      {"krvnmsg.sys", 1024 + 16 * 128},
      {"krvnmail.sys", 1024 + 8 * 128},
      {"krvnroom.sys", 10 * 1688},
      {"krvnnet.sys", 0},
      {"calllog.sys", 6 + 28 * 3},
      {"net/netlog.sys", 2 + 69 * 20},
  };
  for (const auto& w : wants) {
    // An assertion that stops the test, because file_size throws on a missing file and would hide
    // which name failed.
    ASSERT_TRUE(std::filesystem::exists(dir.file(w.name))) << w.name;
    EXPECT_EQ(std::filesystem::file_size(dir.file(w.name)), w.size) << w.name;
  }
  EXPECT_TRUE(std::filesystem::exists(dir.file("net/netconfg.inp")));

  auto t = table();
  // Tables are given in the header by their size in bytes, not their entry count: 340 for ten
  // rooms, 40 for eight log entries. The header names the room table first, although the log table
  // comes first in the file.
  const unsigned words[] = {854, 1493, 10 * 34, 8 * 5, 0, 128};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(get16(&t[2 * i]), words[i]) << "header word " << i;

  for (const char* base : {"krvnmsg.sys", "krvnmail.sys"}) {
    auto m = read_bytes(dir.file(base));
    MsgFileHeader h;
    // The message file header is 17 bytes. Everything after it, the rest of the first 1024 bytes
    // and all sectors, must be zero in a new file.
    std::copy(m.begin(), m.begin() + 17, h.data());
    EXPECT_EQ(h.sector_count(), std::string(base) == "krvnmsg.sys" ? 16 : 8);
    EXPECT_EQ(h.write_offset(), 0);
    EXPECT_EQ(h.write_sector(), 0);
    // An empty message file has its oldest number one above its newest, so newest - oldest + 1
    // gives 0 messages.
    EXPECT_EQ(h.oldest_msg(), 1u);
    EXPECT_EQ(h.newest_msg(), 0u);
    EXPECT_TRUE(std::all_of(m.begin() + 17, m.end(), [](unsigned char c) { return c == 0; }));
  }
  auto log = read_bytes(dir.file("net/netlog.sys"));
  EXPECT_TRUE(std::all_of(log.begin(), log.end(), [](unsigned char c) { return c == 0; }));
}

TEST_F(HostKitTest, InitLoadsWithTheTableLoader) {
  load_tables(default_host(), false);
  // This load must leave the table file in place.
  EXPECT_TRUE(std::filesystem::exists(dir.file(kTableFile)));
  EXPECT_EQ(default_host().cfg.node_id(), "1-555-0100");
  EXPECT_EQ(default_host().cfg.node_name(), "Alpha");
  EXPECT_EQ(default_host().cfg.sysop(), "Sam Sysop");
  EXPECT_EQ(default_host().cfg.calllog_slots(), 3);
  EXPECT_TRUE(default_host().cfg.calllog_enabled());
  EXPECT_EQ(default_host().cfg.maxrooms(), 10);
  EXPECT_EQ(default_host().cfg.maxlogtab(), 8);
  EXPECT_TRUE(default_host().netcfg.has_node_table());
  EXPECT_EQ(default_host().netcfg.node_count(), 0);
  EXPECT_EQ(default_host().netcfg.net_dir(), "net/");
  EXPECT_EQ(default_host().msgs.hdr.sector_count(), 16);
  EXPECT_EQ(default_host().mail.hdr.sector_count(), 8);

  ASSERT_EQ(default_host().roomtab.size(), 10u);
  const char* fixed[] = {"Lobby", "Mail", "Aide"};
  auto rooms = read_bytes(dir.file(kRoomFile));
  // Each fixed room is checked twice, in the loaded room table and in its 1688-byte record, as the
  // two copies have to agree on generation, name and flags.
  for (int n = 0; n < 3; ++n) {
    EXPECT_EQ(default_host().roomtab[n].gen(), 1);
    EXPECT_EQ(default_host().roomtab[n].name(), fixed[n]);
    EXPECT_EQ(default_host().roomtab[n].flags(), kRoomInUse);
    EXPECT_EQ(get16(&rooms[n * 1688]), 1) << "gen of room " << n;
    EXPECT_EQ(text_at(rooms, n * 1688 + 2), fixed[n]);
    EXPECT_EQ(get16(&rooms[n * 1688 + 42]), kRoomInUse);
  }
  // Generation 0 marks a room slot that has not been taken.
  for (int n = 3; n < 10; ++n) EXPECT_EQ(default_host().roomtab[n].gen(), 0) << n;

  // The sysop is user 0 from the start, so the first user added later gets number 1.
  EXPECT_TRUE(default_host().logtab[0].in_use());
  EXPECT_EQ(default_host().logtab[0].log_record(), 0);
  EXPECT_EQ(default_host().user_names[0].name(), "Sam Sysop");
  for (int k = 1; k < 8; ++k) EXPECT_FALSE(default_host().logtab[k].in_use()) << k;
  auto users = read_bytes(dir.file(kLogFile));
  EXPECT_EQ(text_at(users, 0), "Sam Sysop");
  EXPECT_EQ(users[41] & 1, 1);
}

TEST(HostKitInit, DefaultsAndSwitchedOffParts) {
  ScratchDir dir;
  HostOptions o;
  o.calllog_enabled = false;
  o.node_table = false;
  // The scratch directory holds no "host" yet, so init has to create it.
  hostkit_init(dir.path() + "/host", o);
  EXPECT_FALSE(std::filesystem::exists(dir.file("host/calllog.sys")));
  // The default net log has 512 records: 2 + 69 * 512 = 35330.
  EXPECT_EQ(std::filesystem::file_size(dir.file("host/net/netlog.sys")), 35330u);
  auto t = read_bytes(dir.file("host/krvntabl.sys"));
  EXPECT_EQ(t[kNetcfgAt] & 1, 0);

  // Without a node table in the file a node still gets its record and the count.
  EXPECT_EQ(hostkit_add_node(dir.file("host"), "1-555-0200", "Beta"), 0);
  auto t2 = read_bytes(dir.file("host/krvntabl.sys"));
  // The table file keeps its length because no summary entry is written. Only the count and the
  // 419-byte node record show the new node.
  EXPECT_EQ(t2.size(), t.size());
  EXPECT_EQ(get16(&t2[kNetcfgAt + 1]), 1);
  EXPECT_EQ(std::filesystem::file_size(dir.file("host/krvnnet.sys")), 419u);
}

// Each case starts from the default options and spoils one thing. The defaults pass on their own,
// as the "good" host shows, so the refusal comes from that one change.
TEST(HostKitInit, RefusesBadOptionsAndAnExistingHost) {
  ScratchDir dir;
  struct Case {
    const char* what;
    void (*change)(HostOptions&);
  } cases[] = {
      {"empty id", [](HostOptions& o) { o.id = ""; }},
      {"long id", [](HostOptions& o) { o.id = std::string(20, '1'); }},
      {"long name", [](HostOptions& o) { o.name = std::string(20, 'n'); }},
      {"long sysop", [](HostOptions& o) { o.sysop = std::string(20, 's'); }},
      {"too few rooms", [](HostOptions& o) { o.maxrooms = 2; }},
      {"no users", [](HostOptions& o) { o.maxlogtab = 0; }},
      {"no sectors", [](HostOptions& o) { o.msg_sectors = 0; }},
      {"call log without slots", [](HostOptions& o) { o.calllog_enabled = true; }},
  };
  for (const auto& c : cases) {
    HostOptions o;
    c.change(o);
    EXPECT_THROW(hostkit_init(dir.path() + "/bad", o), HostKitError) << c.what;
    // Options have to be checked before the table file is written, so that a refusal leaves no
    // half-made host behind.
    EXPECT_FALSE(std::filesystem::exists(dir.file("bad/krvntabl.sys"))) << c.what;
  }
  hostkit_init(dir.path() + "/good", HostOptions{});
  auto before = read_bytes(dir.file("good/krvntabl.sys"));
  EXPECT_THROW(hostkit_init(dir.path() + "/good", HostOptions{}), HostKitError);
  // The second init must fail without touching the first host, so the table file is compared byte
  // for byte.
  EXPECT_EQ(read_bytes(dir.file("good/krvntabl.sys")), before);
}

TEST_F(HostKitTest, UserLandsInTheIndexTheTableAndTheLog) {
  int n = hostkit_add_user(dir.path(), "Mary Poppins");
  EXPECT_EQ(n, 1);
  auto t = table();
  // User 1 has its log table entry 5 bytes in, at 2492: the record number first, then the flags
  // byte at 2494.
  EXPECT_EQ(get16(&t[kTableBase + 5]), 1) << "log record number";
  EXPECT_EQ(t[kTableBase + 5 + 2] & 1, 1) << "in use";
  auto names = read_bytes(dir.file(kUserFile));
  EXPECT_EQ(text_at(names, 20), "Mary Poppins");
  auto log = read_bytes(dir.file(kLogFile));
  EXPECT_EQ(text_at(log, 929), "Mary Poppins");
  EXPECT_EQ(log[929 + 41] & 1, 1);

  auto users = hostkit_users(dir.path());
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[1].name, "Mary Poppins");
  // Names are compared without regard to case, so this is a duplicate.
  EXPECT_THROW(hostkit_add_user(dir.path(), "mary poppins"), HostKitError);
  // With the sysop and Mary in slots 0 and 1, these six users fill the table of eight.
  for (int i = 2; i < 8; ++i) hostkit_add_user(dir.path(), "User " + std::to_string(i));
  EXPECT_THROW(hostkit_add_user(dir.path(), "One Too Many"), HostKitError);
  EXPECT_THROW(hostkit_add_user(dir.path(), std::string(20, 'x')), HostKitError);
}

TEST_F(HostKitTest, RoomLandsInTheTableAndTheRoomFile) {
  int n = hostkit_add_room(dir.path(), "Files", "/srv/files", true, "filesark");
  EXPECT_EQ(n, 3);
  auto rooms = read_bytes(dir.file(kRoomFile));
  size_t at = 3 * 1688;
  // A directory path sets the directory flag, and `true` adds the download flag, which is refused
  // further down when no directory is given.
  uint16_t flags = kRoomInUse | kRoomDirectory | kRoomDownload;
  EXPECT_EQ(get16(&rooms[at]), 2) << "above the generation of the fixed rooms";
  EXPECT_EQ(text_at(rooms, at + 2), "Files");
  EXPECT_EQ(get16(&rooms[at + 42]), flags);
  EXPECT_EQ(text_at(rooms, at + 44), "/srv/files");
  EXPECT_EQ(text_at(rooms, at + 108), "filesark");
  auto t = table();
  size_t e = roomtab_at(o, 3);
  EXPECT_EQ(get16(&t[e]), 2);
  EXPECT_EQ(text_at(t, e + 2), "Files");
  EXPECT_EQ(get16(&t[e + 22]), flags);
  EXPECT_EQ(get32(&t[e + 30]), 0u);

  // A room can be looked up by name in any case or by its number. A miss is -1, not an exception.
  EXPECT_EQ(hostkit_find_room(dir.path(), "files"), 3);
  EXPECT_EQ(hostkit_find_room(dir.path(), "3"), 3);
  EXPECT_EQ(hostkit_find_room(dir.path(), "Nowhere"), -1);
  EXPECT_THROW(hostkit_add_room(dir.path(), "FILES"), HostKitError);
  EXPECT_THROW(hostkit_add_room(dir.path(), "Lobby"), HostKitError);
  EXPECT_THROW(hostkit_add_room(dir.path(), "NoDir", "", true), HostKitError);
  EXPECT_THROW(hostkit_add_room(dir.path(), std::string(20, 'r')), HostKitError);
  // Rooms 4 to 9 take the remaining slots of ten, so the next one has nowhere to go.
  for (int i = 4; i < 10; ++i) EXPECT_EQ(hostkit_add_room(dir.path(), "R" + std::to_string(i)), i);
  EXPECT_THROW(hostkit_add_room(dir.path(), "Full"), HostKitError);
}

TEST_F(HostKitTest, NodeLandsInTheNodeFileAndItsSummaryInTheTable) {
  NodeSettings s;
  s.dial = "ATDT127.0.0.1:5002";
  s.send_pw = "secret1";
  s.expect_pw = "secret2";
  // The in-use flag is not given here. Adding the node sets it, as the stored flags show.
  s.flags = kNodeLocal | kNodePoll;
  s.options = 1;
  s.speed = 960;
  EXPECT_EQ(hostkit_add_node(dir.path(), "1-555-0200", "Beta", s), 0);
  EXPECT_EQ(hostkit_add_node(dir.path(), "1-555-0300", "Gamma"), 1);

  auto net = read_bytes(dir.file(kNodeFile));
  ASSERT_EQ(net.size(), 2 * 419u);
  EXPECT_EQ(text_at(net, 0), "1-555-0200");
  EXPECT_EQ(text_at(net, 20), "Beta");
  EXPECT_EQ(text_at(net, 40), "secret1");
  EXPECT_EQ(text_at(net, 60), "secret2");
  EXPECT_EQ(get16(&net[86]), kNodeInUse | kNodeLocal | kNodePoll);
  EXPECT_EQ(get16(&net[88]), 960);
  EXPECT_EQ(text_at(net, 90), "ATDT127.0.0.1:5002");
  EXPECT_EQ(net[418], 1);
  EXPECT_EQ(text_at(net, 419 + 20), "Gamma");

  auto t = table();
  EXPECT_EQ(get16(&t[kNetcfgAt + 1]), 2) << "node_count";
  // Two entries of 319 bytes have been inserted before the 192-byte tail, which moves back to make
  // room for them.
  ASSERT_EQ(t.size(), nettab_at(o, 2) + 3 * 64);
  size_t e = nettab_at(o, 0);
  // The summary holds a 16-bit hash of the normalized id in place of the id's text, so the full id
  // has to be read from the node record.
  EXPECT_EQ(get16(&t[e]), name_hash(normalize_id("1-555-0200")));
  EXPECT_EQ(text_at(t, e + 2), "Beta");
  EXPECT_EQ(get16(&t[e + 22]), kNodeInUse | kNodeLocal | kNodePoll);
  EXPECT_EQ(t[e + 30], 1);
  EXPECT_EQ(text_at(t, nettab_at(o, 1) + 2), "Gamma");

  // The networker's own lookup finds it.
  load_tables(default_host(), false);
  // find_node is given the host with its node file already open, and the test closes it again
  // afterwards. The id is written without dashes to show that both spellings match.
  default_host().files.net = open_with_retries(kNodeFile, OpenMode::read);
  CurrentNode cur;
  EXPECT_EQ(find_node(default_host(), cur, "15550300"), 1);
  close_file(default_host().files.net);
}

TEST_F(HostKitTest, NodeErrorsAndChanges) {
  hostkit_add_node(dir.path(), "1-555-0200", "Beta");
  EXPECT_THROW(hostkit_add_node(dir.path(), "15550200", "Other"), HostKitError) << "same id";
  EXPECT_THROW(hostkit_add_node(dir.path(), "1-555-0201", "BETA"), HostKitError) << "same name";
  EXPECT_THROW(hostkit_add_node(dir.path(), "--", "Dashes"), HostKitError) << "no letters";
  NodeSettings long_pw;
  long_pw.send_pw = std::string(20, 'p');
  EXPECT_THROW(hostkit_add_node(dir.path(), "1-555-0201", "Long", long_pw), HostKitError);
  NodeSettings long_dial;
  // The dial string starts at byte 90 of the node record and the shared rooms at 130, so 39
  // characters and a NUL are the most that fit.
  long_dial.dial = std::string(40, 'd');
  EXPECT_THROW(hostkit_add_node(dir.path(), "1-555-0201", "Long", long_dial), HostKitError);

  // Fields left unset in the change keep their stored value, which is why the name is still "Beta"
  // below.
  NodeChange c;
  c.send_pw = "newpw";
  c.set_flags = kNodeHold;
  c.clear_flags = kNodeInUse;  // ignored: a node stays a node
  c.speed = 2;
  hostkit_set_node(dir.path(), "1 555 0200", c);
  NodeRecord r = hostkit_read_node(dir.path(), 0);
  EXPECT_EQ(r.send_pw(), "newpw");
  EXPECT_EQ(r.flags(), kNodeInUse | kNodeHold);
  EXPECT_EQ(r.speed(), 2);
  EXPECT_EQ(r.name(), "Beta");
  EXPECT_THROW(hostkit_set_node(dir.path(), "9-999", c), HostKitError);
  auto nodes = hostkit_nodes(dir.path());
  // One node in the list also shows that none of the refused additions above left a record behind.
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].summary.flags(), kNodeInUse | kNodeHold);
}

TEST(HostKitSpeed, TableSpeedsBecomeIndexesOthersTenths) {
  // Speeds in the table become its index (38400 gives 11), others are stored as tenths (57600
  // gives 5760), and a small number such as 3 is taken as an index already. 12 is refused, one
  // past the highest index here.
  const std::pair<long, int> cases[] = {{38400, 11}, {300, 0}, {9600, 5}, {2400, 2},
                                        {57600, 5760}, {3, 3}, {0, 0}};
  for (auto [bps, field] : cases) EXPECT_EQ(hostkit_speed_field(bps), field) << bps;
  for (long bad : {12L, 250L, 200000L, -5L}) {
    EXPECT_THROW(hostkit_speed_field(bad), HostKitError) << bad;
  }
}

TEST_F(HostKitTest, ShareSetsTheEntryInRecordAndSummary) {
  int room = hostkit_add_room(dir.path(), "Chat");
  hostkit_add_node(dir.path(), "1-555-0200", "Beta");
  // A room that already holds messages: only later ones are to be sent.
  RoomRecord rec = hostkit_read_room(dir.path(), room);
  // The new number goes into the room file alone, so the 41 expected below can come only from the
  // room record, not from the table file.
  rec.set_high(41);
  {
    int fd = open_with_retries(dir.file(kRoomFile), OpenMode::update);
    write_exact_at(fd, room * 1688, rec.data(), 1688);
    close_file(fd);
  }
  int tech = hostkit_add_room(dir.path(), "Tech");
  EXPECT_EQ(hostkit_share(dir.path(), "chat", "1-555-0200"), 0);
  EXPECT_EQ(hostkit_share(dir.path(), "Tech", "1-555-0200"), 1);

  auto net = read_bytes(dir.file(kNodeFile));
  // Share entries are 9 bytes each from byte 130 of the node record: a 32-bit last message, the
  // generation at +4 and the room number at +6. The second entry is therefore at 139.
  EXPECT_EQ(get32(&net[130]), 41u) << "lastmess";
  EXPECT_EQ(get16(&net[130 + 4]), rec.gen()) << "gen";
  EXPECT_EQ(get16(&net[130 + 6]), room);
  EXPECT_EQ(get16(&net[130 + 9 + 6]), tech);
  EXPECT_EQ(get16(&net[130 + 9 + 4]), rec.gen() + 1) << "every room its own generation";
  auto t = table();
  // The summary repeats the share entries from its byte 31 on, so a share has to be written to
  // both files.
  size_t e = nettab_at(o, 0) + 31;
  EXPECT_EQ(get32(&t[e]), 41u);
  EXPECT_EQ(get16(&t[e + 4]), rec.gen());
  EXPECT_EQ(get16(&t[e + 6]), room);

  EXPECT_THROW(hostkit_share(dir.path(), "Chat", "1-555-0200"), HostKitError) << "twice";
  EXPECT_THROW(hostkit_share(dir.path(), "Mail", "1-555-0200"), HostKitError) << "private";
  EXPECT_THROW(hostkit_share(dir.path(), "Lobby", "1-555-0200"), HostKitError) << "the host's own";
  EXPECT_THROW(hostkit_share(dir.path(), "Nowhere", "1-555-0200"), HostKitError);
  EXPECT_THROW(hostkit_share(dir.path(), "Chat", "9-999-9999"), HostKitError);
}

// The kit works on the same kinds of global tables as its caller, so it must put back the caller's
// tables and current directory, both after a success and after an exception.
TEST_F(HostKitTest, CallersGlobalsAndDirectorySurvive) {
  tables_reset(default_host());
  default_host().cfg.set_node_name("mine");
  default_host().roomtab.assign(1, RoomTabEntry{});
  auto cwd = std::filesystem::current_path();
  std::filesystem::create_directory(dir.file("elsewhere"));
  std::filesystem::current_path(dir.file("elsewhere"));
  hostkit_add_room(dir.path(), "Chat");
  EXPECT_THROW(hostkit_add_room(dir.path(), "Chat"), HostKitError);
  EXPECT_EQ(default_host().cfg.node_name(), "mine");
  EXPECT_EQ(default_host().roomtab.size(), 1u);
  EXPECT_EQ(std::filesystem::current_path(), dir.file("elsewhere"));
  // Leaves "elsewhere" before the scratch directory is removed.
  std::filesystem::current_path(cwd);
}

TEST(HostKitDir, NotAHostDirectoryIsAnError) {
  ScratchDir dir;
  EXPECT_THROW(hostkit_add_user(dir.path(), "Nobody"), HostKitError);
  hostkit_init(dir.path(), HostOptions{});
  // Listing users reads no mail, yet a host with one of its files missing is refused as a whole.
  std::filesystem::remove(dir.file("krvnmail.sys"));
  EXPECT_THROW(hostkit_users(dir.path()), HostKitError);
  // Brings the mail file back, so that the next refusal is due to the table file.
  test::write_file(dir.file("krvnmail.sys"), std::string(17, '\0'));
  auto t = read_bytes(dir.file("krvntabl.sys"));
  // This byte is part of the first header word, 854, which then no longer matches the size the
  // loader expects.
  t[0] = 0x55;  // another version's record size
  test::write_file(dir.file("krvntabl.sys"), std::string(t.begin(), t.end()));
  EXPECT_THROW(hostkit_users(dir.path()), HostKitError);
  EXPECT_TRUE(std::filesystem::exists(dir.file("krvntabl.sys"))) << "a refused table is kept";
}

// Feeds the generated configuration text to the networker's own parser. The two arguments come
// back as `maxlogrec` 512 and `comport` 0.
TEST(HostKitNetconfig, ReadsWithoutErrorAndKnowsEveryResult) {
  netconfig_reset(default_host());
  parse_netconfig(default_host(), hostkit_netconfig_text(512, 0));
  EXPECT_STREQ(default_host().netconfig.modem_reset, "ATZ\r");
  EXPECT_STREQ(default_host().netconfig.modem_answer, "ATA\r");
  EXPECT_STREQ(default_host().netconfig.modem_ring, "RING");
  EXPECT_STREQ(default_host().netconfig.dial_prefix, "ATDT");
  EXPECT_STREQ(default_host().netconfig.dial_suffix, "\r");
  EXPECT_EQ(default_host().netconfig.max_speed, 3840);
  EXPECT_EQ(default_host().netconfig.maxlogrec, 512);
  EXPECT_EQ(default_host().netconfig.comport, 0);
  EXPECT_EQ(default_host().netconfig.reset_pause, 5);
  int connects = 0;
  bool busy = false, dialtone = false;
  for (const auto& r : default_host().netconfig.results) {
    if (r.text[0] == 0) continue;
    // Codes above 3 are connect results and hold the speed in tenths, so code 960 has to belong to
    // the text "CONNECT 9600".
    if (r.code > 3) {
      ++connects;
      EXPECT_EQ("CONNECT " + std::to_string(r.code * 10), r.text);
    }
    busy |= r.code == kResultBusy && std::string(r.text) == "BUSY";
    dialtone |= r.code == kResultNoDialtone && std::string(r.text) == "NO DIALTONE";
  }
  EXPECT_EQ(connects, 10);
  EXPECT_TRUE(busy && dialtone);
  // The parser keeps the position of "NO CARRIER" in the result list, and this checks that the
  // index leads to the right entry.
  EXPECT_STREQ(default_host().netconfig.results[default_host().netconfig.no_carrier_index].text, "NO CARRIER");
  netconfig_reset(default_host());
}

}  // namespace
}  // namespace kvn
