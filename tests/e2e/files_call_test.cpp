// File requests and file sends in whole calls: Bravo calls Alpha with requests for the files of
// Alpha's rooms and files to send to Alpha.
#include <sys/stat.h>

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

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  list_directory(dir, names);
  std::sort(names.begin(), names.end());
  return names;
}

bool node_flag(const std::string& host, uint16_t flag) {
  std::vector<unsigned char> rec = read_bytes(host + "/krvnnet.sys");
  return (get16(rec.data() + 86) & flag) != 0;  // node 0
}

class FileCall : public WholeCall {
 protected:
  void make_dir(const std::string& path) { ASSERT_EQ(0, mkdir(path.c_str(), 0755)) << path; }
  std::string a(const std::string& name) const { return alpha_ + "/" + name; }
  std::string b(const std::string& name) const { return bravo_ + "/" + name; }
};

TEST_F(FileCall, RequestsDeliverTheMatchingFilesAndRefusalsComeWithTheirTexts) {
  add_nodes({}, {});
  make_dir(a("files"));
  make_dir(a("plain"));
  make_dir(b("downloads"));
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

class FailingReceiver : public FileCall {
 protected:
  FailingReceiver() { alpha_init_extra_ = {"--dsz", "false"}; }
};

TEST_F(FailingReceiver, SendFallsBackToTheBlockProtocol) {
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

// A telnet call cannot be lent to the external program: both sides' runs fail at once and the
// file goes by the blocks.
TEST_F(FileCall, OverTelnetTheSendGoesByBlocks) {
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

}  // namespace
}  // namespace kvn::e2e
