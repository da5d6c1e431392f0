// File requests and file sends in whole calls: Bravo calls Alpha with requests for the files of
// Alpha's rooms and files to send to Alpha.
#include <sys/stat.h>

#include "common/host.h"
#include "e2e/whole_call.h"
#include "platform/platform.h"

namespace kvn::e2e {
namespace {

// Bytes that differ from file to file; a multiple of 1024 long where a block transfer must deliver
// them byte for byte (it delivers whole blocks, of 1024 bytes once the block size is raised).
std::string content(size_t size, unsigned seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

using test::entries;

bool node_flag(const std::string& host, uint16_t flag) {
  std::vector<unsigned char> rec = read_bytes(host + "/krvnnet.sys");
  return (get16(rec.data() + 86) & flag) != 0;  // node 0
}

class FileCall : public WholeCall {
 protected:
  ~FileCall() override { unsetenv("KVN_NO_STREAM"); }
  // Both networkers call as over a line that cannot stream, so the external program is offered.
  void plain_calls() { setenv("KVN_NO_STREAM", "1", 1); }
  void make_dir(const std::string& path) { ASSERT_EQ(0, mkdir(path.c_str(), 0755)) << path; }
  std::string a(const std::string& name) const { return alpha_ + "/" + name; }
  std::string b(const std::string& name) const { return bravo_ + "/" + name; }
};

TEST_F(FileCall, RequestsDeliverTheMatchingFilesAndRefusalsComeWithTheirTexts) {
  add_nodes({}, {});
  make_dir(a("files"));
  make_dir(a("plain"));
  const std::string one = content(8192, 1), two = content(3072, 2);
  test::write_file(a("files/one.zip"), one);
  test::write_file(a("files/TWO.ZIP"), two);
  test::write_file(a("files/notes.txt"), "not asked for");
  test::write_file(a("files/password.sys"), "never served");
  kvnhost({"-C", alpha_, "room", "add", "Files", "--dir", "files", "--download"});
  kvnhost({"-C", alpha_, "room", "add", "Plain", "--dir", "plain"});
  for (const std::vector<std::string>& r :
       {std::vector<std::string>{"files", "*.zip"}, {"Files", "password.sys"}, {"Nowhere", "*.*"},
        {"Plain", "*.*"}, {"Files", "../*"}}) {
    kvnhost({"-C", bravo_, "request", "1-555-0100", r[0], r[1], "--into", "downloads"});
  }
  run_call();

  EXPECT_EQ(entries(b("downloads")), (std::vector<std::string>{"TWO.ZIP", "one.zip"}));
  EXPECT_TRUE(read_file(b("downloads/one.zip")) == one);
  EXPECT_TRUE(read_file(b("downloads/TWO.ZIP")) == two);
  Lines bl = netlog(bravo_), al = netlog(alpha_);
  EXPECT_EQ(only(bl, {24, 25, 44}), (Lines{"44:downloads/TWO.ZIP", "25:downloads/TWO.ZIP",
                                           "44:downloads/one.zip", "25:downloads/one.zip"}));
  EXPECT_TRUE(has(bl, "40:req_file for password.sys reply bad ()"));
  EXPECT_TRUE(has(bl, "40:req_file for *.* reply bad (Nowhere unknown)"));
  EXPECT_TRUE(has(bl, "40:req_file for *.* reply bad (Plain not dir or d/l)"));
  EXPECT_TRUE(has(bl, "40:req_file for ../* reply bad (No files ../* (Files))"));
  EXPECT_EQ(only(al, {9, 10, 11, 12, 13, 14}),
            (Lines{"9:", "13:TWO.ZIP (Files)", "13:one.zip (Files)", "14:", "9:", "14:", "9:",
                   "10:Nowhere", "9:", "11:Plain", "9:", "12:../* (Files)"}));
  EXPECT_FALSE(file_exists(b("net/0.rfl")));
  EXPECT_FALSE(node_flag(bravo_, kNodeFileRequests));
}

TEST_F(FileCall, SendsGoByZmodemAndNamesTakenOrReservedAreRefused) {
  plain_calls();
  add_nodes({}, {});
  make_dir(b("outbox"));
  make_dir(b("again"));
  const std::string notes = content(12345, 3);
  test::write_file(b("outbox/notes.txt"), notes);
  test::write_file(b("again/notes.txt"), "a second file of the same name");
  test::write_file(b("outbox/5.sfl"), std::string(64, 'x'));
  for (const char* path : {"outbox/notes.txt", "again/notes.txt", "outbox/5.sfl"}) {
    kvnhost({"-C", bravo_, "sendfile", "1-555-0100", path});
  }
  run_call();

  EXPECT_TRUE(read_file(a("net/notes.txt")) == notes);  // ZMODEM keeps the exact length
  EXPECT_EQ(entries(a("net")),
            (std::vector<std::string>{"callstate.txt", "netconfg.inp", "netlog.sys", "notes.txt"}));
  Lines bl = netlog(bravo_), al = netlog(alpha_);
  EXPECT_TRUE(has(bl, "45:outbox/notes.txt"));
  EXPECT_TRUE(has(bl, "40:Sendfile for again/notes.txt reply bad (File already exists)!"));
  EXPECT_TRUE(has(bl, "40:Sendfile for outbox/5.sfl reply bad (File already exists)!"));
  EXPECT_EQ(only(bl, {41}), Lines{"41:"});
  EXPECT_EQ(only(al, {24, 25, 44}), (Lines{"44:net/notes.txt", "25:net/notes.txt"}));
  EXPECT_TRUE(has(al, "40:Refused file name outbox/5.sfl"));
  EXPECT_FALSE(file_exists(b("net/0.sfl")));
  EXPECT_FALSE(node_flag(bravo_, kNodeFilesToSend));
}

// The attack, whole: Alpha, hostile, serves files named after Bravo's own files, among them the
// table copy a recovery starts from with an external program of Alpha's choosing, and Bravo asks
// for everything without saying where it goes. Before, krvntabl.bak in Bravo's host directory was
// replaced; a recovery after a kill then ran Alpha's program at the next ZMODEM receipt.
class HostileServer : public FileCall {
 protected:
  HostileServer() { alpha_init_extra_ = {"--dsz", "evil-program"}; }
};

TEST_F(HostileServer, ServingHostFileNamesCannotReachTheTableCopyARecoveryUses) {
  add_nodes({}, {});
  make_dir(a("files"));
  kvnhost({"-C", alpha_, "room", "add", "Files", "--dir", "files", "--download"});
  const std::string evil_table = read_file(a("krvntabl.sys"));  // Alpha's, with Alpha's programs
  for (const char* name : {"krvntabl.bak", "KRVNTABL.SYS", "Krvntabl.Sys.New", "netconfg.inp",
                           "NETLOG.SYS", "krvnvtx.sys", "msg.001", "MAIL.$$$"}) {
    test::write_file(a("files/") + name, evil_table);
  }
  test::write_file(a("files/fresh.txt"), "a file Bravo has never had");
  test::write_file(b("krvntabl.bak"), "an older networker's copy");
  kvnhost({"-C", bravo_, "request", "1-555-0100", "Files", "*.*"});
  const std::string bravo_table = read_file(b("krvntabl.sys"));
  run_call();

  EXPECT_EQ(entries(b("downloads")), std::vector<std::string>{"fresh.txt"});
  EXPECT_EQ(read_file(b("krvntabl.bak")), "an older networker's copy");
  EXPECT_EQ(entries(b("net")), (std::vector<std::string>{"callstate.txt", "netconfg.inp", "netlog.sys"}));
  Lines bl = netlog(bravo_);
  EXPECT_TRUE(has(bl, "40:Refused file name krvntabl.bak"));
  EXPECT_TRUE(has(bl, "40:Refused file name KRVNTABL.SYS"));
  EXPECT_TRUE(has(bl, "25:downloads/fresh.txt"));
  // A kill at any moment of the run leaves the copy the networker kept at load, which no received
  // file can reach: recover rebuilds from Bravo's own table.
  EXPECT_EQ(read_file(b(".kvn-keep/krvntabl.sys")), bravo_table);
  remove_file(b("krvntabl.sys"));
  kvnhost({"-C", bravo_, "recover"});
  const std::string recovered = read_file(b("krvntabl.sys"));
  ConfigRecord c;
  std::memcpy(c.data(), recovered.data() + 12, ConfigRecord::kSize);
  EXPECT_EQ(c.node_name(), "Bravo");
  // The external programs are Bravo's own: the modem configuration and the dsz record.
  const size_t modcfg = 12 + ConfigRecord::kSize;
  EXPECT_TRUE(recovered.substr(modcfg, ModemConfigRecord::kSize) ==
              bravo_table.substr(modcfg, ModemConfigRecord::kSize));
  EXPECT_TRUE(recovered.substr(recovered.size() - 192, 64) ==
              bravo_table.substr(bravo_table.size() - 192, 64));
  EXPECT_EQ(recovered.find("evil-program"), std::string::npos);
  EXPECT_NE(evil_table.find("evil-program"), std::string::npos);
}

class FailingReceiver : public FileCall {
 protected:
  FailingReceiver() { alpha_init_extra_ = {"--dsz", "false"}; }
};

TEST_F(FailingReceiver, SendFallsBackToTheBlockProtocol) {
  plain_calls();
  add_nodes({}, {});
  make_dir(b("outbox"));
  const std::string data = content(4096, 4);
  test::write_file(b("outbox/data.bin"), data);
  kvnhost({"-C", bravo_, "sendfile", "1-555-0100", "outbox/data.bin"});
  run_call();

  EXPECT_TRUE(read_file(a("net/data.bin")) == data);
  Lines bl = netlog(bravo_), al = netlog(alpha_);
  EXPECT_EQ(only(bl, {45}), (Lines{"45:outbox/data.bin", "45:outbox/data.bin"}));
  EXPECT_TRUE(has(al, "40:Zmodem rcv for net/data.bin failed 1"));
  EXPECT_EQ(only(al, {24, 25, 44}),
            (Lines{"44:net/data.bin", "24:net/data.bin", "44:net/data.bin", "25:net/data.bin"}));
  EXPECT_EQ(only(bl, {17}), Lines{"17:"});  // the call went on to its end
}

// A telnet call cannot be lent to the external program: in a call that does not stream, both
// sides' runs fail at once and the file goes by the blocks.
TEST_F(FileCall, OverTelnetTheSendGoesByBlocks) {
  plain_calls();
  add_nodes({}, {});
  alpha_line_ = bravo_line_ = ",telnet";
  make_dir(b("outbox"));
  const std::string data = content(2048, 5);
  test::write_file(b("outbox/data.bin"), data);
  kvnhost({"-C", bravo_, "sendfile", "1-555-0100", "outbox/data.bin"});
  run_call();

  EXPECT_TRUE(read_file(a("net/data.bin")) == data);
  EXPECT_EQ(only(netlog(alpha_), {24, 25, 44}),
            (Lines{"44:net/data.bin", "24:net/data.bin", "44:net/data.bin", "25:net/data.bin"}));
  EXPECT_EQ(only(netlog(bravo_), {17}), Lines{"17:"});
}

// Two of our nodes stream: sends and requests go by the blocks at their exact lengths, over telnet
// too, and the external program is not offered. The same call without streaming pads both to a
// whole number of blocks, as ever.
class ExactLengths : public FileCall {
 protected:
  void call_with_a_request_and_a_send(bool streaming) {
    if (!streaming) plain_calls();
    add_nodes({}, {});
    alpha_line_ = bravo_line_ = ",telnet";
    make_dir(a("files"));
    make_dir(b("outbox"));
    test::write_file(a("files/README"), readme_);
    test::write_file(b("outbox/data.bin"), data_);
    kvnhost({"-C", alpha_, "room", "add", "Files", "--dir", "files", "--download"});
    kvnhost({"-C", bravo_, "request", "1-555-0100", "Files", "README", "--into", "downloads"});
    kvnhost({"-C", bravo_, "sendfile", "1-555-0100", "outbox/data.bin"});
    run_call();
    EXPECT_EQ(only(netlog(bravo_), {17}), Lines{"17:"});
  }
  const std::string readme_ = "twelve bytes", data_ = content(3000, 6);
};

TEST_F(ExactLengths, StreamingCallCarriesFilesAtTheirExactLength) {
  call_with_a_request_and_a_send(true);
  EXPECT_EQ(read_file(b("downloads/README")), readme_);
  EXPECT_TRUE(read_file(a("net/data.bin")) == data_);
  EXPECT_EQ(only(netlog(bravo_), {45}), Lines{"45:outbox/data.bin"});  // offered once, by the blocks
}

TEST_F(ExactLengths, PlainCallPadsThemAsEver) {
  call_with_a_request_and_a_send(false);
  EXPECT_EQ(read_file(b("downloads/README")), readme_ + std::string(128 - readme_.size(), '\x1A'));
  std::string got = read_file(a("net/data.bin"));
  EXPECT_EQ(got.size(), 3072u);
  EXPECT_TRUE(got.compare(0, data_.size(), data_) == 0);
}

}  // namespace
}  // namespace kvn::e2e

namespace kvn::e2e {
namespace {

// A transfer of more than a few seconds shows its progress on both consoles (bytes, share when the
// sender knows the size, rate) at most every few seconds, in the sender's call state file while it
// runs, and nothing of it in either net log.
TEST_F(FileCall, ALongTransferShowsItsProgress) {
  alpha_line_ = bravo_line_ = ",speed=19200,throttle";  // about 1900 bytes a second
  add_nodes({}, {});
  ASSERT_EQ(0, mkdir(a("files").c_str(), 0755));
  mkdir(b("downloads").c_str(), 0755);  // the kit may have made it
  const std::string big = content(16384, 5);
  test::write_file(a("files/big.zip"), big);
  kvnhost({"-C", alpha_, "room", "add", "Files", "--dir", "files", "--download"});
  kvnhost({"-C", bravo_, "request", "1-555-0100", "Files", "big.zip", "--into", "downloads"});
  start_alpha();
  pid_t bravo = start_bravo();
  std::string now_seen;
  for (int i = 0; i < 600 && now_seen.empty(); ++i) {
    std::string state = read_file(a("net/callstate.txt"));
    size_t at = state.find("\nnow\t");
    if (at != std::string::npos && state.find(" %", at) < state.find('\n', at + 1)) {
      now_seen = state.substr(at + 1, state.find('\n', at + 1) - at - 1);
    }
    usleep(50000);
  }
  EXPECT_EQ(wait_exit(bravo, 100), 0);
  EXPECT_TRUE(wait_for_event(alpha_, "17:", 30));
  stop_alpha();
  EXPECT_TRUE(read_file(b("downloads/big.zip")) == big);
  EXPECT_NE(now_seen.find("sending big.zip to Bravo "), std::string::npos) << now_seen;
  std::string sender = read_file(scratch_.file("alpha.out"));
  std::string receiver = read_file(scratch_.file("bravo.out"));
  size_t first = sender.find("  sending big.zip to Bravo: ");
  ASSERT_NE(first, std::string::npos) << sender;
  EXPECT_NE(sender.find(" of 16384 bytes (", first), std::string::npos) << sender;
  EXPECT_NE(sender.find(" bytes/s\n", first), std::string::npos) << sender;
  EXPECT_NE(receiver.find(" bytes/s\n"), std::string::npos) << receiver;
  EXPECT_NE(receiver.find("  receiving "), std::string::npos) << receiver;
  // At most a line every few seconds: a transfer of about nine seconds shows one or two.
  size_t lines = 0;
  for (size_t at = sender.find("  sending big.zip"); at != std::string::npos;
       at = sender.find("  sending big.zip", at + 1)) {
    ++lines;
  }
  EXPECT_LE(lines, 3u) << sender;
  for (const auto& host : {alpha_, bravo_}) {
    for (const auto& l : netlog(host)) EXPECT_EQ(l.find("bytes/s"), std::string::npos) << l;
  }
}

}  // namespace
}  // namespace kvn::e2e
