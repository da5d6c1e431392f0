// kvnhost request and sendfile: the lists and flags they leave for the networker, and their refusals.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/bytes.h"
#include "files/files.h"
#include "platform/platform.h"
#include "support/test_support.h"
#include "tools/hostkit/hostkit.h"

namespace kvn {
namespace {

using test::read_file;
using test::ScratchDir;

// Runs the kvnhost program against a host built afresh for each test, then judges it by its exit
// status, its printed text in out_, and what it leaves on disk. Nodes count from 0 in the order
// SetUp adds them, so 1-555-0200 owns 0.rfl and 0.sfl, and 1-555-0300 owns 1.rfl and 1.sfl. The
// list files and flag words are read directly, not through the program under test, so a test sees
// what a later reader of the host would find.
class KvnhostFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(run({"init", "host", "--id", "1-555-0100", "--name", "Alpha"}), 0) << out_;
    ASSERT_EQ(run({"-C", "host", "node", "add", "1-555-0200", "Beta"}), 0) << out_;
    ASSERT_EQ(run({"-C", "host", "node", "add", "1-555-0300", "Gamma"}), 0) << out_;
    mkdir(dir_.file("host/in").c_str(), 0755);
    test::write_file(dir_.file("host/report.txt"), "report");
  }
  int run(std::vector<std::string> args) {
    args.insert(args.begin(), test::bin("kvnhost"));
    return test::run_capture(args, dir_.path(), out_);
  }
  uint16_t flags(int node) { return hostkit_read_node(dir_.file("host"), node).flags(); }

  ScratchDir dir_;
  std::string out_;
};

TEST_F(KvnhostFilesTest, RecordsGoToTheNodesListsAndRaiseItsFlags) {
  ASSERT_EQ(run({"-C", "host", "request", "1-555-0300", "Files", "*.zip", "--into", "in"}), 0) << out_;
  ASSERT_EQ(run({"-C", "host", "request", "1-555-0300", "Games", "DOOM?.*"}), 0) << out_;
  ASSERT_EQ(run({"-C", "host", "sendfile", "1-555-0300", "report.txt"}), 0) << out_;
  std::string rfl = read_file(dir_.file("host/net/1.rfl"));
  // Two whole records and nothing else: the second request was appended, not written over the
  // first. This has to be an ASSERT, because the two copies below read that many bytes from rfl.
  ASSERT_EQ(rfl.size(), 2 * FileRequestRecord::kSize);
  FileRequestRecord r;
  std::memcpy(r.data(), rfl.data(), r.kSize);
  EXPECT_EQ(r.room(), "Files");
  EXPECT_EQ(r.pattern(), "*.zip");
  EXPECT_EQ(r.directory(), "in");
  std::memcpy(r.data(), rfl.data() + r.kSize, r.kSize);
  EXPECT_EQ(r.room(), "Games");
  EXPECT_EQ(r.directory(), "downloads");  // never the host directory, where the host's files are
  EXPECT_TRUE(path_info(dir_.file("host/downloads"), true).exists);  // made by init
  // A host made before init made it gets its downloads directory with the first request.
  ASSERT_EQ(rmdir(dir_.file("host/downloads").c_str()), 0);
  ASSERT_EQ(run({"-C", "host", "request", "1-555-0200", "Games", "*.*"}), 0) << out_;
  EXPECT_NE(out_.find("into downloads"), std::string::npos) << out_;
  EXPECT_TRUE(path_info(dir_.file("host/downloads"), true).exists);
  std::string sfl = read_file(dir_.file("host/net/1.sfl"));
  ASSERT_EQ(sfl.size(), FileSendRecord::kSize);
  // c_str() stops at the first NUL, so the rest of the fixed-size record doesn't take part in the
  // comparison.
  EXPECT_EQ(std::string(sfl.c_str()), "report.txt");
  // The mask leaves out the node's other flags. Node 1 got both kinds of record; node 0 got only a
  // request, so its send bit must stay clear.
  EXPECT_EQ(flags(1) & (kNodeFileRequests | kNodeFilesToSend), kNodeFileRequests | kNodeFilesToSend);
  EXPECT_EQ(flags(0) & (kNodeFileRequests | kNodeFilesToSend), kNodeFileRequests);
}

TEST_F(KvnhostFilesTest, WhatDoesNotFitOrIsNotThereIsRefused) {
  const std::vector<std::string> refused[] = {
      {"request", "1-555-0900", "Files", "*.*"},                      // no such node
      {"request", "1-555-0200", "A room name too long", "*.*"},        // 20 characters
      {"request", "1-555-0200", "Files", "a-pattern-too-long.x"},      // 20 characters
      {"request", "1-555-0200", "Files", "*.*", "--into", "nowhere"},  // no such directory
      {"sendfile", "1-555-0200", "missing.txt"},
      {"sendfile", "1-555-0200", "in"},  // a directory
      {"sendfile", "1-555-0900", "report.txt"},
  };
  // Copied, not referenced, because the next line puts "-C host" in front; after that args[2] is
  // the subcommand and args[4] the room or file.
  for (auto args : refused) {
    args.insert(args.begin(), {"-C", "host"});
    EXPECT_EQ(run(args), 1) << args[2] << " " << args[4];
    EXPECT_NE(out_.find("kvnhost: "), std::string::npos) << out_;
  }
  // 60 characters plus "/x.txt" make 66, over the limit of 63. The file really exists, so a
  // missing file can't be the reason for the refusal.
  std::string deep = dir_.file("host/") + std::string(60, 'd');
  mkdir(deep.c_str(), 0755);
  test::write_file(deep + "/x.txt", "x");
  EXPECT_EQ(run({"-C", "host", "sendfile", "1-555-0200", std::string(60, 'd') + "/x.txt"}), 1);
  EXPECT_NE(out_.find("too long (at most 63 characters)"), std::string::npos) << out_;
  // A refusal must come before anything is written: no record in either list, and below, no flag
  // raised.
  EXPECT_FALSE(test::read_bytes(dir_.file("host/net/0.rfl")).size() ||
               test::read_bytes(dir_.file("host/net/0.sfl")).size());
  EXPECT_EQ(flags(0) & (kNodeFileRequests | kNodeFilesToSend), 0);
}

}  // namespace
}  // namespace kvn
