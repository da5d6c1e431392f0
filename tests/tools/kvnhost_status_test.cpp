// kvnhost status: what waits for each neighbour, read from the work files the host leaves, with
// and without a networker running beside it.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/platform.h"
#include "support/test_support.h"

namespace kvn {
namespace {

using test::bin;
using test::read_file;
using test::write_file;

class KvnhostStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    host = dir.file("host");
    kvnhost({"init", host, "--id", "1-555-0100", "--name", "Alpha"});
    kvnhost({"-C", host, "node", "add", "1-555-0200", "Bravo", "--poll"});
    kvnhost({"-C", host, "node", "add", "1-555-0300", "Gamma", "--once-a-day"});
    kvnhost({"-C", host, "room", "add", "Chat"});
    kvnhost({"-C", host, "room", "add", "Tech"});
    kvnhost({"-C", host, "share", "Chat", "1-555-0200"});
    kvnhost({"-C", host, "share", "Tech", "1-555-0300"});
    kvnhost({"-C", host, "post", "Chat", "--from", "Sam", "one"});
    kvnhost({"-C", host, "post", "Chat", "--from", "Sam", "two"});
    // What the host leaves in the net directory: two letters and routed mail for Bravo, file
    // work for Gamma.
    write_file(host + "/net/0.ml", std::string(12, '\0'));
    write_file(host + "/net/000001.rml", std::string(6, '\0'));
    write_file(host + "/net/000001.rtl", std::string(300, 'x'));
    write_file(host + "/net/1.rfl", std::string(2 * 124, '\0'));
    write_file(host + "/net/1.sfl", std::string(64, '\0'));
  }
  void kvnhost(std::vector<std::string> args) {
    args.insert(args.begin(), bin("kvnhost"));
    std::string out;
    ASSERT_EQ(test::run_capture(args, dir.path(), out), 0) << out;
  }
  std::string status() {
    std::string out;
    EXPECT_EQ(test::run_capture({bin("kvnhost"), "-C", host, "status"}, dir.path(), out), 0) << out;
    return out;
  }
  void expect_work(const std::string& out) {
    for (const char* line : {
             "   0  1-555-0200           Bravo                flags poll",
             "      waiting: mail: 2 letters (0.ml)\n",
             "      waiting: routed mail for 1-555-0300: 1 letter (000001.rml)\n",
             "      waiting: transit mail for 1-555-0300: 300 bytes (000001.rtl)\n",
             "      waiting: room Chat: 2 new messages\n",
             "   1  1-555-0300           Gamma                flags ",
             "      waiting: file requests: 2 (1.rfl)\n",
             "      waiting: files to send: 1 (1.sfl)\n",
         }) {
      EXPECT_NE(out.find(line), std::string::npos) << line << "in\n" << out;
    }
    EXPECT_EQ(out.find("room Tech"), std::string::npos) << "nothing new in Tech since the share";
  }
  test::ScratchDir dir;
  std::string host;
};

TEST_F(KvnhostStatus, ShowsWhatWaitsForEachNeighbour) {
  std::string out = status();
  EXPECT_EQ(out.rfind("Node 1-555-0100 \"Alpha\"\n", 0), 0u) << out;
  EXPECT_NE(out.find("Networker: not running\n"), std::string::npos) << out;
  EXPECT_NE(out.find("last call never"), std::string::npos) << out;
  EXPECT_NE(out.find("Gamma                flags once-a-day\n"), std::string::npos) << out;
  expect_work(out);
  remove_file(host + "/net/0.ml");
  remove_file(host + "/net/000001.rml");
  remove_file(host + "/net/000001.rtl");
  kvnhost({"-C", host, "post", "Tech", "--from", "Sam", "three"});
  out = status();
  EXPECT_EQ(out.find("0.ml"), std::string::npos) << out;
  EXPECT_NE(out.find("      waiting: room Tech: 1 new message\n"), std::string::npos) << out;
  remove_file(host + "/krvntabl.sys");
  out = status();
  EXPECT_NE(out.find("Networker: not running, but krvntabl.sys is absent"), std::string::npos) << out;
}

// While a networker waits for calls it holds the table file and the net log's write lock; the
// screen reads the node file, the rooms and the work files themselves.
TEST_F(KvnhostStatus, WorksWhileANetworkerRuns) {
  kvnhost({"-C", host, "node", "set", "1-555-0200", "--hold"});  // nothing is called meanwhile
  kvnhost({"-C", host, "node", "set", "1-555-0300", "--hold"});
  std::string console = dir.file("networker.out");
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    if (chdir(host.c_str()) != 0) _exit(126);
    setenv("KVN_COM1", "tcp:listen=127.0.0.1:0", 1);
    execl(bin("KVNnetworker").c_str(), "KVNnetworker", "5", static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 400 && read_file(console).find("Net start") == std::string::npos; ++i) {
    usleep(25000);
  }
  ASSERT_NE(read_file(console).find("Net start"), std::string::npos) << read_file(console);
  for (int i = 0; i < 400 && read_file(host + "/net/callstate.txt").find("waiting for calls") ==
                                 std::string::npos; ++i) {
    usleep(25000);
  }
  std::string out = status();
  // The host's listings read the data files beside the networker, with the table it keeps.
  std::string listed, nodes, mailbox;
  int list_rc = test::run_capture({bin("kvnhost"), "-C", host, "list", "Chat"}, dir.path(), listed);
  int nodes_rc = test::run_capture({bin("kvnhost"), "-C", host, "nodes"}, dir.path(), nodes);
  int box_rc = test::run_capture({bin("kvnhost"), "-C", host, "mailbox", "Sysop"}, dir.path(), mailbox);
  std::string edit;
  int edit_rc = test::run_capture({bin("kvnhost"), "-C", host, "user", "add", "Zed"}, dir.path(), edit);
  kill(pid, SIGTERM);
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_NE(out.find("Networker: running now (it holds the net log's write lock; the table file "
                     "is absent)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("flags poll,hold\n"), std::string::npos) << out;
  expect_work(out);
  EXPECT_NE(out.find(" Net start\n"), std::string::npos) << out;
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(list_rc, 0) << listed;
  EXPECT_NE(listed.find("one"), std::string::npos) << listed;
  EXPECT_NE(listed.find("two"), std::string::npos) << listed;
  EXPECT_EQ(nodes_rc, 0) << nodes;
  EXPECT_NE(nodes.find("Bravo"), std::string::npos) << nodes;
  EXPECT_EQ(box_rc, 0) << mailbox;
  EXPECT_NE(edit_rc, 0) << "a change needs the table file: " << edit;
  // The node from the copy of the table the networker keeps, and what it does now.
  EXPECT_EQ(out.rfind("Node 1-555-0100 \"Alpha\"\n", 0), 0u) << out;
  EXPECT_NE(out.find("): waiting for calls\n"), std::string::npos) << out;
  // Once it has ended, the state file says no networker runs.
  std::string state = read_file(host + "/net/callstate.txt");
  EXPECT_EQ(state.find("\nnetworker\t"), std::string::npos) << state;
  EXPECT_EQ(state.find("\nnow\t"), std::string::npos) << state;
}

// A call that failed shows with its outcome and the line's reason, kept by the networker in
// net/callstate.txt, across runs.
TEST_F(KvnhostStatus, ShowsTheLastOutcomeOfEachNeighbourWithItsReason) {
  int closed = test::free_tcp_port();  // nobody listens there: the call is refused
  kvnhost({"-C", host, "node", "set", "1-555-0200", "--dial", "ATDT127.0.0.1:" + std::to_string(closed)});
  kvnhost({"-C", host, "node", "set", "1-555-0300", "--hold"});
  std::string out;
  std::vector<std::string> run{"env", "KVN_COM1=tcp:listen=127.0.0.1:0", bin("KVNnetworker"), "callout"};
  ASSERT_EQ(test::run_capture(run, host, out), 0) << out;
  std::string state = read_file(host + "/net/callstate.txt");
  EXPECT_EQ(state.rfind("# KVNnetworker call state (callstate.txt), format 1.\n", 0), 0u) << state;
  EXPECT_NE(state.find("\nnode\t1-555-0200\tBravo\t"), std::string::npos) << state;
  std::string reason = "127.0.0.1:" + std::to_string(closed) + ": connection refused";
  EXPECT_NE(state.find("\tto\tbusy\t" + reason + "\n"), std::string::npos) << state;
  // The net log has it too, right after the result event.
  EXPECT_NE(out.find("Busy\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" " + reason + "\n"), std::string::npos) << out;
  EXPECT_EQ(state.find("1-555-0300"), std::string::npos) << "Gamma was not called:\n" << state;
  out = status();
  EXPECT_NE(out.find(": called it, busy: " + reason + "\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Now ("), std::string::npos) << out;
}

// Which nodes the phone book of the networker's line pins to a certificate: Bravo by its id's
// line, Gamma by the number it is dialled by; without the line nothing is said to be pinned.
TEST_F(KvnhostStatus, ShowsWhichNodesArePinnedToACertificate) {
  kvnhost({"-C", host, "node", "set", "1-555-0300", "--dial", "ATDT7000"});
  std::string book = dir.file("book");
  write_file(book, "1-555-0200 bravo.example:5001 tls peer=sha256:ab:cd\n"
                   "7000 gamma.example:5001 tls peer=CN=gamma\n"
                   "1-555-0300 gamma.example:5001 tls peer=unused\n");
  std::string out;
  ASSERT_EQ(test::run_capture({bin("kvnhost"), "-C", host, "status", "--line",
                               "tcp:listen=[::]:5001,phonebook=" + book},
                              dir.path(), out), 0) << out;
  EXPECT_NE(out.find("Phone book " + book), std::string::npos) << out;
  EXPECT_NE(out.find("Bravo                flags poll\n      last call never\n"
                     "      pinned: its calls must present the certificate sha256:ab:cd\n"), std::string::npos) << out;
  EXPECT_NE(out.find("pinned: its calls must present the certificate CN=gamma\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("unused"), std::string::npos) << out;
  EXPECT_EQ(status().find("pinned"), std::string::npos);
}

}  // namespace
}  // namespace kvn
