// Both ends of file requests and file sends on a host made by the host kit, against a peer in
// another process that speaks the wire through our own transfer code.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sys/stat.h>

#include "common/host.h"
#include "files/files.h"
#include "files/names.h"
#include "files/queue.h"
#include "protocol/wire_peer.h"
#include "tools/hostkit/hostkit.h"
#include "tools/hostkit/hostkit_files.h"
#include "transfer/wire.h"
#include "support/the_call.h"

namespace kvn::test {
namespace {

using Log = std::vector<std::string>;

std::string request_cmd(const std::string& room, const std::string& pattern) {
  std::string s(127, '\0');
  s[0] = static_cast<char>(NET_FILE_REQ);
  s.replace(1, room.size(), room);
  s.replace(2 + room.size(), pattern.size(), pattern);
  return s;
}

using test::entries;

// The peer's lines, one per step, in a file the test reads back.
struct PeerNotes {
  explicit PeerNotes(const std::string& path) : path_(path) {}
  void add(const std::string& line) { text_ += line + "\n"; write_file(path_, text_); }
  std::string path_, text_;
};

Log lines_of(const std::string& text) {
  Log out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = scratch_.file("host");
    HostOptions o;
    o.name = "Server";
    hostkit_init(host_, o);
    for (const char* d : {"files", "plain", "filters", "in"}) mkdir((host_ + "/" + d).c_str(), 0755);
    hostkit_add_room(host_, "Files", "files", true);      // 3
    hostkit_add_room(host_, "Filters", "filters", true);  // 4
    hostkit_add_room(host_, "Plain", "plain", false);     // 5: a directory, not for download
    NodeSettings peer;
    hostkit_add_node(host_, "1-555-0200", "Peer", peer);
    open_host(host_);
  }
  void TearDown() override { close_host(); }
  // After the host kit has changed the host's files under us.
  void reopen() {
    close_host();
    open_host(host_);
  }

  std::string file(const std::string& name) const { return host_ + "/" + name; }
  Log netlog() const { return read_netlog(file("net/netlog.sys")); }
  std::string console() const { return scratch_.file("console.txt"); }
  uint16_t node_flags() const {
    std::vector<unsigned char> b = read_bytes(file("krvnnet.sys"));
    return get16(b.data() + 86);
  }

  // This side answers one command; the peer runs `body` and notes what it saw.
  Log answer_one(const std::function<void(PeerNotes&)>& body) {
    std::string notes = scratch_.file("peer.txt");
    write_file(notes, "");
    pid_t pid = fork_peer([&] {
      PeerNotes n(notes);
      body(n);
    });
    {
      CaptureStdout capture(console());
      get_net_cmd(test::the_call());
      int code = test::the_call().cmd_buf[0];
      if (code == NET_FILE_REQ) serve_file_req(test::the_call(), default_host());
      if (code == NET_SEND_FILE || code == NET_SEND_FILE_PROTO) rcv_file(test::the_call(), default_host(), code);
    }
    wait_peer(pid);
    return lines_of(read_file(notes));
  }

  // This side runs a calling-side step for node 0 against `body`.
  Log call_step(void (*step)(Call&, Host&), const std::function<void(PeerNotes&)>& body) {
    std::string notes = scratch_.file("peer.txt");
    write_file(notes, "");
    pid_t pid = fork_peer([&] {
      PeerNotes n(notes);
      body(n);
    });
    load_node(default_host(), the_call().node, 0);
    {
      CaptureStdout capture(console());
      step(test::the_call(), default_host());
    }
    wait_peer(pid);
    return lines_of(read_file(notes));
  }

  ScratchDir scratch_;
  std::string host_;
};

// ---- serving -----------------------------------------------------------------------------------

// A requester: the request, its reply, then each offer ("offer:NAME:BLOCKS") and its file, received
// into `into`, up to the end marker.
void request_files(PeerNotes& n, const std::string& room, const std::string& pattern,
                   const std::string& into) {
  std::string cmd = request_cmd(room, pattern);
  std::memcpy(test::the_call().cmd_buf, cmd.data(), cmd.size());
  bool ok = send_net_cmd(test::the_call(), true, cmd.size());
  n.add("reply:" + std::to_string(test::the_call().cmd_buf[0]) + ":" + reply_text(test::the_call()));
  if (!ok) return;
  for (;;) {
    get_net_cmd(test::the_call());
    if (test::the_call().cmd_buf[0] == 0) {
      n.add("end");
      return;
    }
    std::string name = reinterpret_cast<const char*>(test::the_call().cmd_buf);
    std::string blocks = reinterpret_cast<const char*>(test::the_call().cmd_buf) + name.size() + 1;
    bool zero_fill = std::all_of(test::the_call().cmd_buf + name.size() + blocks.size() + 2, test::the_call().cmd_buf + 128,
                                 [](uint8_t b) { return b == 0; });
    n.add("offer:" + name + ":" + blocks + (zero_fill ? "" : ":junk"));
    if (!rcv_block_file(test::the_call().xfer, into + "/" + name)) n.add("failed");
  }
}

TEST_F(FilesTest, RequestIsServedInNameOrderWithOffersFilesAndTheEndMarker) {
  write_file(file("files/b.zip"), pattern(300, 1));
  write_file(file("files/A.ZIP"), pattern(1024, 2));
  write_file(file("files/c.txt"), "not asked for");
  write_file(file("files/PASSWORD.ZIP"), "served: only password.sys itself is kept back");
  write_file(file("files/.hidden.zip"), "hidden");
  mkdir(file("files/dir.zip").c_str(), 0755);
  std::string got = scratch_.file("got");
  mkdir(got.c_str(), 0755);
  Log peer = answer_one([&](PeerNotes& n) { request_files(n, "files", "*.ZIP", got); });
  EXPECT_EQ(peer, (Log{"reply:1:", "offer:A.ZIP:8", "offer:PASSWORD.ZIP:0", "offer:b.zip:2", "end"}));
  EXPECT_EQ(read_file(got + "/A.ZIP"), pattern(1024, 2));
  std::string b = read_file(got + "/b.zip");
  EXPECT_EQ(b.substr(0, 300), pattern(300, 1));
  EXPECT_EQ(b.substr(300), std::string(84, '\x1a'));  // whole blocks, as the protocol delivers them
  Log log = netlog();
  EXPECT_EQ(log[log.size() - 5], "9:");
  EXPECT_EQ(log[log.size() - 4], "13:A.ZIP (Files)");
  EXPECT_EQ(log.back(), "14:");
  EXPECT_EQ(default_host().cur_room, 3);  // the served room stays in the room buffer
}

TEST_F(FilesTest, PatternMatchingOnlyNeverServedFilesGetsOnlyTheEndMarker) {
  write_file(file("files/password.sys"), "secret");
  write_file(file("files/Dir.Dir"), "listing");
  Log peer = answer_one([&](PeerNotes& n) { request_files(n, "Files", "*.*", scratch_.path()); });
  EXPECT_EQ(peer, (Log{"reply:0:"}));  // the end marker, taken as the reply
  EXPECT_EQ(netlog().back(), "14:");
}

TEST_F(FilesTest, RequestsThatCannotBeServedAreRefusedWithTheirTextAndANotice) {
  write_file(file("files/a.txt"), "a");
  write_file(file("plain/a.txt"), "a");
  write_file(scratch_.file("outside.txt"), "outside");
  struct Case {
    const char* room;
    const char* pattern;
    const char* reply;
    const char* event;
  };
  const Case cases[] = {
      {"Fil", "*.*", "reply:0:Fil unknown", "10:Fil"},  // part of Files and Filters, neither whole
      {"Lounge", "*.*", "reply:0:Lounge unknown", "10:Lounge"},
      {"Plain", "*.*", "reply:0:Plain not dir or d/l", "11:Plain"},
      {"Files", "*.zip", "reply:0:No files *.zip (Files)", "12:*.zip (Files)"},
      {"Files", "../*.txt", "reply:0:No files ../*.txt (Files)", "12:../*.txt (Files)"},
      {"Files", "..", "reply:0:No files .. (Files)", "12:.. (Files)"},
  };
  for (const Case& c : cases) {
    Log peer = answer_one([&](PeerNotes& n) { request_files(n, c.room, c.pattern, scratch_.path()); });
    EXPECT_EQ(peer, Log{c.reply}) << c.room << " " << c.pattern;
    EXPECT_EQ(netlog().back(), c.event);
  }
  // Each refusal is also a notice in the Aide room.
  std::string msgs = read_file(file("krvnmsg.sys"));
  for (const char* text : {"Unknown room Fil", "Plain not dir or d/l room", "No files ../*.txt"}) {
    EXPECT_NE(msgs.find(text), std::string::npos) << text;
  }
}

// ---- receiving ---------------------------------------------------------------------------------

// A sender: the command for `path` (sent under the name `as`), its reply, then the file by blocks.
void send_file_as(PeerNotes& n, const std::string& path, const std::string& as, int code = NET_SEND_FILE) {
  std::string local = path;
  size_t length = compose_send_file(test::the_call(), static_cast<uint8_t>(code), as, 1000);
  bool ok = send_net_cmd(test::the_call(), true, length);
  n.add("reply:" + std::to_string(test::the_call().cmd_buf[0]) + ":" + reply_text(test::the_call()));
  if (ok) n.add(send_file(test::the_call().xfer, local) ? "sent" : "send failed");
}

TEST_F(FilesTest, SentFileIsStoredUnderItsPlainNameOnceAndNeverOverwritten) {
  std::string data = pattern(1024, 7);
  write_file(scratch_.file("report.txt"), data);
  std::string src = scratch_.file("report.txt");
  Log peer = answer_one([&](PeerNotes& n) { send_file_as(n, src, "C:\\DATA\\REPORT.TXT"); });
  EXPECT_EQ(peer, (Log{"reply:1:", "sent"}));
  EXPECT_EQ(read_file(file("net/REPORT.TXT")), data);
  Log log = netlog();
  EXPECT_EQ(log[log.size() - 2], "44:net/REPORT.TXT");
  EXPECT_EQ(log.back(), "25:net/REPORT.TXT");

  write_file(scratch_.file("other.txt"), "other");
  peer = answer_one([&](PeerNotes& n) {
    send_file_as(n, scratch_.file("other.txt"), "/elsewhere/REPORT.TXT");
  });
  EXPECT_EQ(peer, (Log{"reply:0:File already exists"}));
  EXPECT_EQ(read_file(file("net/REPORT.TXT")), data);
}

TEST_F(FilesTest, NamesOfWorkFilesAndEmptyNamesAreRefusedAsExistingFiles) {
  std::string src = scratch_.file("list.bin");
  write_file(src, std::string(64, 'x'));
  for (const char* as : {"C:\\NET\\5.SFL", "..", "dir/"}) {
    Log peer = answer_one([&](PeerNotes& n) { send_file_as(n, src, as); });
    EXPECT_EQ(peer, (Log{"reply:0:File already exists"})) << as;
    EXPECT_EQ(netlog().back(), std::string("40:Refused file name ") + as);
  }
  EXPECT_EQ(entries(file("net")), (std::vector<std::string>{"netconfg.inp", "netlog.sys"}));
}

TEST_F(FilesTest, UnknownProtocolIsRefused) {
  std::string src = scratch_.file("a.txt");
  write_file(src, "a");
  Log peer = answer_one([&](PeerNotes& n) {
    size_t length = compose_send_file(test::the_call(), NET_SEND_FILE_PROTO, "a.txt", 1);
    test::the_call().cmd_buf[1 + 5 + 1 + 1 + 1 + 1 + 1] = '2';
    send_net_cmd(test::the_call(), true, length);
    n.add("reply:" + std::to_string(test::the_call().cmd_buf[0]) + ":" + reply_text(test::the_call()));
  });
  EXPECT_EQ(peer, (Log{"reply:0:Can't handle ITL"}));
  EXPECT_FALSE(file_exists(file("net/a.txt")));
}

TEST_F(FilesTest, FailedReceiptLeavesNoFileBehind) {
  Log peer = answer_one([&](PeerNotes& n) {
    size_t length = compose_send_file(test::the_call(), NET_SEND_FILE, "big.bin", 100000);
    n.add(send_net_cmd(test::the_call(), true, length) ? "accepted" : "refused");
    send_start(test::the_call().xfer);
    std::string part = pattern(5000, 9);
    send_bytes(test::the_call().xfer, reinterpret_cast<const uint8_t*>(part.data()), part.size());
    // and the line drops
  });
  EXPECT_EQ(peer, (Log{"accepted"}));
  EXPECT_EQ(entries(file("net")), (std::vector<std::string>{"netconfg.inp", "netlog.sys"}));
  EXPECT_EQ(netlog().back(), "24:net/big.bin");
}

// ---- requesting --------------------------------------------------------------------------------

void write_requests(const std::string& host, const std::vector<FileRequestRecord>& records) {
  std::string bytes;
  for (const auto& r : records) bytes.append(reinterpret_cast<const char*>(r.data()), r.kSize);
  write_file(host + "/net/0.rfl", bytes);
}

FileRequestRecord request(const std::string& room, const std::string& pattern,
                          const std::string& dir) {
  FileRequestRecord r;
  r.set_room(room);
  r.set_pattern(pattern);
  r.set_directory(dir);
  return r;
}

TEST_F(FilesTest, EachRequestRecordIsOneCommandAndOnlyAPassingRefusalStays) {
  hostkit_request(host_, "1-555-0200", "Files", "*.zip", "in");
  hostkit_request(host_, "1-555-0200", "Files", "*.txt", "in");
  hostkit_request(host_, "1-555-0200", "Files", "*.arc", "in");
  reopen();
  ASSERT_TRUE(node_flags() & kNodeFileRequests);
  Log peer = call_step(req_file, [](PeerNotes& n) {
    for (const char* reply : {"No files *.zip (Files)", "Mail only this call", ""}) {
      get_net_cmd(test::the_call());
      n.add(std::to_string(test::the_call().cmd_buf[0]) + ":" + cmd_arg(test::the_call(), 0) + ":" + cmd_arg(test::the_call(), 1));
      if (*reply) {
        send_net_reply(test::the_call(), 0, reply);
      } else {
        send_net_cmd(test::the_call(), false, compose_cmd(test::the_call(), NET_END));  // every file was kept back: the end at once
      }
    }
  });
  EXPECT_EQ(peer, (Log{"3:Files:*.zip", "3:Files:*.txt", "3:Files:*.arc"}));
  Log log = netlog();
  EXPECT_TRUE(has_line(log, "40:req_file for *.zip reply bad (No files *.zip (Files))"));
  EXPECT_TRUE(has_line(log, "40:req_file for *.txt reply bad (Mail only this call)"));
  EXPECT_TRUE(has_line(log, "40:req_file for *.arc reply bad ()"));
  // Refusals for good leave the list; the mail-only call's does not hold for the next call: that
  // request stays, with the flag, and its first failed call counted beside the list.
  std::string left = read_file(file("net/0.rfl"));
  ASSERT_EQ(left.size(), FileRequestRecord::kSize);
  FileRequestRecord r;
  std::memcpy(r.data(), left.data(), FileRequestRecord::kSize);
  EXPECT_EQ(r.pattern(), "*.txt");
  EXPECT_EQ(read_file(file("net/0.rfl.try")), left + std::string("\x01\x00", 2));
  EXPECT_TRUE(node_flags() & kNodeFileRequests);
  EXPECT_EQ(entries(file("in")), std::vector<std::string>{});
}

TEST_F(FilesTest, OfferedFilesLandUnderTheirPlainNamesInTheRequestedDirectoryOnly) {
  write_requests(host_, {request("Files", "*.*", "in")});
  write_file(file("in/keep.txt"), "old");
  std::string one = pattern(2048, 4), two = pattern(128, 5);
  write_file(scratch_.file("one"), one);
  write_file(scratch_.file("two"), two);
  std::string src1 = scratch_.file("one"), src2 = scratch_.file("two");
  Log peer = call_step(req_file, [&](PeerNotes& n) {
    get_net_cmd(test::the_call());
    send_net_reply(test::the_call(), 1, nullptr);
    const std::pair<const char*, std::string> offers[] = {
        {"..\\up\\x.txt", src1}, {"5.sfl", src2}, {"..", src2}, {"keep.txt", src2}};
    for (const auto& o : offers) {
      compose_offer(test::the_call(), o.first, 1);
      send_net_cmd(test::the_call(), false, kOfferLength);
      n.add(send_file(test::the_call().xfer, o.second) ? "sent" : "failed");
    }
    send_net_cmd(test::the_call(), false, compose_cmd(test::the_call(), NET_END));
  });
  EXPECT_EQ(peer, (Log{"sent", "sent", "sent", "sent"}));
  EXPECT_EQ(entries(file("in")), (std::vector<std::string>{"keep.txt", "x.txt"}));
  EXPECT_EQ(read_file(file("in/x.txt")), one);
  EXPECT_EQ(read_file(file("in/keep.txt")), "old");  // received, and dropped
  EXPECT_TRUE(has_line(netlog(), "40:in/keep.txt exists: the file offered is dropped"));
  EXPECT_FALSE(file_exists(file("net/5.sfl")) || file_exists(file("5.sfl")));
  Log log = netlog();
  EXPECT_TRUE(has_line(log, "44:in/x.txt"));
  EXPECT_TRUE(has_line(log, "25:in/x.txt"));
  EXPECT_TRUE(has_line(log, "40:Refused file name 5.sfl"));
  EXPECT_TRUE(has_line(log, "40:Refused file name .."));
  EXPECT_FALSE(file_exists(file("net/0.rfl")));
}

TEST_F(FilesTest, MissingListIsLoggedAndTheFlagCleared) {
  NodeChange due;
  due.set_flags = kNodeFileRequests | kNodeFilesToSend;
  hostkit_set_node(host_, "1-555-0200", due);
  reopen();
  call_step(req_file, [](PeerNotes&) {});
  call_step(send_files, [](PeerNotes&) {});
  Log log = netlog();
  EXPECT_TRUE(has_line(log, "40:Couldn't open net/0.rfl"));
  EXPECT_TRUE(has_line(log, "40:Couldn't open net/0.sfl"));
  EXPECT_EQ(node_flags() & (kNodeFileRequests | kNodeFilesToSend), 0);
}

// ---- a hostile neighbour -----------------------------------------------------------------------

// Names of what the host, the host kit and the networker keep or use in the host directory and the
// net directory, as a hostile node would offer them: exact, in other letter cases, and the
// temporary and backup forms.
const char* const kHostNames[] = {
    "krvntabl.bak", "KRVNTABL.BAK", "KrvnTabl.Bak", "krvntabl.sys", "KRVNTABL.SYS",
    "krvntabl.sys.new", "krvnuser.sys", "KRVNMSG.SYS", "krvnmail.sys.new", "krvnvtx.sys",
    "Krvnvtx.Sys.New", "krvnroom.sys", "krvnnet.sys", "krvnlog.sys", "calllog.sys",
    "mailrout.sys", "netconfg.inp", "NETCONFG.INP", "netlog.sys", "NetLog.Sys", "netlog.bak",
    "netcrash", "mail.$$$", "MAIL.CHK", "mail001.chk", "msg.001", "MSG.002", "0.ml", "0.RFL",
    "000000.rtl", ".kvn-keep", "20261224.001", "downloads",
};

// What a call itself writes: the net log, the notices in the Aide room, the node's flags, the list
// worked through.
bool written_by_the_call(const std::string& path) {
  for (const char* p : {"/net/netlog.sys", "/krvnmsg.sys", "/krvnroom.sys", "/krvnnet.sys", "/net/0.rfl"}) {
    if (path == p) return true;
  }
  return false;
}

// Every file under `dir` (hidden ones and subdirectories too) with its bytes.
std::map<std::string, std::string> tree(const std::string& dir, const std::string& under = "") {
  std::map<std::string, std::string> out;
  std::vector<std::string> names;
  list_directory(dir + under, names);
  for (const auto& n : names) {
    std::string rel = under + "/" + n;
    PathInfo info = path_info(dir + rel, false);
    if (info.regular) {
      out[rel] = read_file(dir + rel);
    } else {
      for (auto& e : tree(dir, rel)) out.insert(e);
    }
  }
  return out;
}

// The attack: asked for files, the other node offers the host's own names, into the host directory
// itself (an empty directory in the request) and into the net directory. Before, krvntabl.bak was
// replaced, and with it the external programs a recovered host would run.
TEST_F(FilesTest, AnsweringPeerOfferingHostFileNamesReplacesNothingOfTheHost) {
  write_requests(host_, {request("Files", "*.*", ""), request("Files", "*.*", "net")});
  write_file(file("krvntabl.bak"), "the copy an older networker kept");
  auto before = tree(host_);
  const std::string evil = pattern(1024, 6);
  write_file(scratch_.file("evil"), evil);
  std::string src = scratch_.file("evil");
  Log peer = call_step(req_file, [&](PeerNotes& n) {
    for (int request = 0; request < 2; ++request) {
      get_net_cmd(test::the_call());
      send_net_reply(test::the_call(), 1, nullptr);
      for (const char* name : kHostNames) {
        compose_offer(test::the_call(), name, 8);
        send_net_cmd(test::the_call(), false, kOfferLength);
        if (!send_file(test::the_call().xfer, src)) n.add(std::string("failed ") + name);
      }
      compose_offer(test::the_call(), "fresh.txt", 8);
      send_net_cmd(test::the_call(), false, kOfferLength);
      n.add(send_file(test::the_call().xfer, src) ? "sent" : "failed");
      send_net_cmd(test::the_call(), false, compose_cmd(test::the_call(), NET_END));
    }
  });
  EXPECT_EQ(peer, (Log{"sent", "sent"}));  // every offer was taken off the line: the call goes on
  auto after = tree(host_);
  for (const auto& [path, bytes] : before) {
    if (written_by_the_call(path)) continue;
    EXPECT_TRUE(after.count(path) && after[path] == bytes) << path;
  }
  for (const auto& [path, bytes] : after) {
    if (!before.count(path)) {
      EXPECT_TRUE(path == "/fresh.txt" || path == "/net/fresh.txt") << path;
    }
  }
  EXPECT_EQ(after["/fresh.txt"], evil);
  Log log = netlog();
  EXPECT_TRUE(has_line(log, "40:Refused file name krvntabl.bak"));
  EXPECT_TRUE(has_line(log, "40:Refused file name KrvnTabl.Bak"));
  EXPECT_TRUE(has_line(log, "40:Refused file name netconfg.inp"));
}

// The same names pushed to the answering side by a sender: each refused before anything is made.
TEST_F(FilesTest, SenderPushingHostFileNamesIsRefusedEveryOne) {
  auto before = tree(host_);
  std::string src = scratch_.file("evil");
  write_file(src, pattern(256, 3));
  for (const char* name : kHostNames) {
    for (int code : {NET_SEND_FILE, NET_SEND_FILE_PROTO}) {
      Log peer = answer_one([&](PeerNotes& n) { send_file_as(n, src, std::string("C:\\") + name, code); });
      EXPECT_EQ(peer, (Log{"reply:0:File already exists"})) << name;
    }
  }
  auto after = tree(host_);
  for (const auto& [path, bytes] : before) {
    if (written_by_the_call(path)) continue;
    EXPECT_TRUE(after.count(path) && after[path] == bytes) << path;
  }
  for (const auto& [path, bytes] : after) EXPECT_TRUE(before.count(path)) << path;
}

// ---- sending -----------------------------------------------------------------------------------

TEST_F(FilesTest, SendFallsBackToTheBlockProtocolAndRefusalsAreLogged) {
  std::string a = scratch_.file("a.txt"), b = scratch_.file("b.txt");
  write_file(a, std::string(1000, 'a'));
  write_file(b, "b");
  hostkit_send_file(host_, "1-555-0200", a);
  hostkit_send_file(host_, "1-555-0200", scratch_.file("gone.txt"));
  hostkit_send_file(host_, "1-555-0200", b);
  reopen();
  std::string got = scratch_.file("got.txt");
  Log peer = call_step(send_files, [&](PeerNotes& n) {
    // a.txt: no external program here, but blocks are fine; b.txt: neither
    for (int i = 0; i < 4; ++i) {
      get_net_cmd(test::the_call());
      int code = test::the_call().cmd_buf[0];
      n.add(std::to_string(code) + ":" + plain_name(cmd_arg(test::the_call(), 0)) + ":" + cmd_arg(test::the_call(), 1) + ":" +
            cmd_arg(test::the_call(), 2) + ":" + cmd_arg(test::the_call(), 3));
      if (code == NET_SEND_FILE && i == 1) {
        if (!rcv_block_file(test::the_call().xfer, got, [](bool opened) { receive_reply(test::the_call(), opened); })) n.add("failed");
      } else {
        send_net_reply(test::the_call(), 0, i == 3 ? "File already exists" : "Nope");
      }
    }
  });
  EXPECT_EQ(peer, (Log{"30:a.txt:7:1000:3", "7:a.txt:7:1000:", "30:b.txt:0:1:3", "7:b.txt:0:1:"}));
  EXPECT_EQ(read_file(got).substr(0, 1000), std::string(1000, 'a'));
  Log log = netlog();
  EXPECT_TRUE(has_line(log, "45:" + a));
  EXPECT_TRUE(has_line(log, "40:send_file failed to open " + scratch_.file("gone.txt")));
  // A log record keeps 62 characters of a longer text.
  EXPECT_TRUE(has_line(log, ("40:Sendfile for " + b + " reply bad (File already exists)!").substr(0, 65)));
  EXPECT_EQ(log.back(), "41:");
  EXPECT_FALSE(file_exists(file("net/0.sfl")));
  EXPECT_FALSE(node_flags() & kNodeFilesToSend);
}

// The peer of a send: no external program, the blocks accepted; `cut_after` blocks of the file
// are taken before the line drops (-1: the file is taken whole into `got`).
void take_by_blocks(PeerNotes& n, const std::string& got, int cut_after) {
  get_net_cmd(test::the_call());
  send_net_reply(test::the_call(), 0, "Nope");
  get_net_cmd(test::the_call());
  if (cut_after < 0) {
    n.add(rcv_block_file(test::the_call().xfer, got, [](bool opened) { receive_reply(test::the_call(), opened); }) ? "whole" : "failed");
    return;
  }
  send_net_reply(test::the_call(), 1, nullptr);
  n.add("cut");
  int blocks = 0;
  readfile(test::the_call().xfer, [&](const uint8_t*, int length) {
    if (length >= 0 && ++blocks == cut_after) _exit(0);  // the line goes with the peer
    return 1;
  });
}

TEST_F(FilesTest, SendCutMidTransferStaysQueuedAndTheNextCallDeliversItWhole) {
  std::string gift = scratch_.file("gift.dat"), got = scratch_.file("got.dat");
  std::string bytes = pattern(5000, 3);
  write_file(gift, bytes);
  hostkit_send_file(host_, "1-555-0200", gift);
  reopen();
  std::string entry = read_file(file("net/0.sfl"));
  ASSERT_EQ(entry.size(), FileSendRecord::kSize);
  EXPECT_EQ(call_step(send_files, [&](PeerNotes& n) { take_by_blocks(n, got, 3); }), Log{"cut"});
  // The list as the host wrote it, the flag still set, the failed call counted beside the list.
  EXPECT_EQ(read_file(file("net/0.sfl")), entry);
  EXPECT_EQ(read_file(file("net/0.sfl.try")), entry + std::string("\x01\x00", 2));
  EXPECT_TRUE(node_flags() & kNodeFilesToSend);
  EXPECT_EQ(call_step(send_files, [&](PeerNotes& n) { take_by_blocks(n, got, -1); }), Log{"whole"});
  EXPECT_EQ(read_file(got).substr(0, bytes.size()), bytes);
  EXPECT_FALSE(file_exists(file("net/0.sfl")));
  EXPECT_FALSE(file_exists(file("net/0.sfl.try")));
  EXPECT_FALSE(node_flags() & kNodeFilesToSend);
}

// An entry that fails call after call is dropped at its last try, with a notice; the host's
// entries added while the call ran stay, untried.
TEST_F(FilesTest, EntryFailingEveryCallIsDroppedAfterItsLastTry) {
  std::string a = scratch_.file("a.txt"), b = scratch_.file("b.txt");
  write_file(a, "a");
  write_file(b, "b");
  hostkit_send_file(host_, "1-555-0200", a);
  reopen();
  std::string entry = read_file(file("net/0.sfl"));
  write_file(file("net/0.sfl.try"), entry + std::string(1, char(kFileTries - 1)) + std::string(1, '\0'));
  Log peer = call_step(send_files, [&](PeerNotes& n) {
    for (int i = 0; i < 2; ++i) {
      get_net_cmd(test::the_call());
      n.add(std::to_string(test::the_call().cmd_buf[0]));
      send_net_reply(test::the_call(), 0, "Strange problem");  // a password not yet agreed: no refusal for good
    }
    hostkit_send_file(host_, "1-555-0200", b);  // the host queues more meanwhile
  });
  EXPECT_EQ(peer, (Log{"30", "7"}));
  std::string left = read_file(file("net/0.sfl"));
  ASSERT_EQ(left.size(), FileSendRecord::kSize);
  FileSendRecord r;
  std::memcpy(r.data(), left.data(), FileSendRecord::kSize);
  EXPECT_EQ(r.path(), b);
  EXPECT_FALSE(file_exists(file("net/0.sfl.try")));
  // The log record keeps the text's first 62 characters.
  std::string gave_up = "40:Gave up sending " + a + " to Peer after " + std::to_string(kFileTries) + " calls";
  Log log = netlog();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& l) {
    return l.size() > 20 && gave_up.compare(0, l.size(), l) == 0;
  })) << gave_up;
}

}  // namespace
}  // namespace kvn::test
