// kvnhost as a sysop runs it: a session that builds a host, its listings, and its refusals.
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "platform/platform.h"
#include "tools/hostkit/hostkit.h"

namespace kvn {
namespace {

using test::bin;
using test::run_capture;
using test::ScratchDir;

struct Outcome {
  int status;
  std::string output;
};

// Runs the program in the scratch directory, so a relative name such as "host" resolves there. The
// argument list comes by value, which lets the program path be inserted in front without changing
// the caller's list.
Outcome kvnhost(const ScratchDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), bin("kvnhost"));
  Outcome r;
  r.status = run_capture(args, dir.path(), r.output);
  return r;
}

class KvnhostTest : public ::testing::Test {
 protected:
  // Every test gets a fresh scratch directory and a fresh host in it. A fatal failure here makes
  // gtest skip the test body, so no test runs against a host that was not built.
  void SetUp() override {
    Outcome r = kvnhost(dir, {"init", "host", "--id", "1-555-0100", "--name", "Alpha", "--sysop",
                          "Sam", "--calllog", "4", "--msg-sectors", "64"});
    ASSERT_EQ(r.status, 0) << r.output;
  }
  // Puts -C host before the command, and kvnhost() then puts the program before that: {"user",
  // "add", "Mary"} runs as kvnhost -C host user add Mary.
  Outcome in_host(std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", "host"});
    return kvnhost(dir, args);
  }
  ScratchDir dir;
};

TEST_F(KvnhostTest, BuildsAHostThatTheLibrarySees) {
  EXPECT_EQ(in_host({"user", "add", "Mary"}).status, 0);
  EXPECT_EQ(in_host({"room", "add", "Files", "--dir", "/srv/files", "--download"}).status, 0);
  Outcome node = in_host({"node", "add", "1-555-0200", "Beta", "--dial", "ATDT127.0.0.1:5002",
                      "--send-pw", "hunter2", "--poll", "--once-a-day", "--speed", "9600"});
  // Fatal, because the share, the node set and the record read below all need this node.
  ASSERT_EQ(node.status, 0) << node.output;
  EXPECT_EQ(in_host({"share", "Files", "1-555-0200"}).status, 0);
  // A second command on the same node shows that set changes the flags it names and keeps the
  // others.
  EXPECT_EQ(in_host({"node", "set", "1-555-0200", "--hold", "--clear-poll"}).status, 0);

  std::string host = dir.file("host");
  // Sam, given to init as the sysop, and Mary.
  EXPECT_EQ(hostkit_users(host).size(), 2u);
  // The first room added to a new host gets number 3; the shared room in the node record is
  // checked against the same number.
  EXPECT_EQ(hostkit_find_room(host, "Files"), 3);
  NodeRecord r = hostkit_read_node(host, 0);
  EXPECT_EQ(r.dial_string(), "ATDT127.0.0.1:5002");
  EXPECT_EQ(r.send_pw(), "hunter2");
  // The add gave poll and once-a-day, then the set added hold and cleared poll. Equality, not a
  // bit test, also proves that no other flag is left on.
  EXPECT_EQ(r.flags(), kNodeInUse | kNodeOnceADay | kNodeHold);
  EXPECT_EQ(r.speed(), 5) << "9600 bps as its speed-table index";
  // The share was asked for by room name but is kept as the room's number, in the node's first
  // slot.
  EXPECT_EQ(r.room_number(0), 3);

  Outcome users = in_host({"users"});
  EXPECT_NE(users.output.find("Sam"), std::string::npos);
  EXPECT_NE(users.output.find("Mary"), std::string::npos);
  Outcome rooms = in_host({"rooms"});
  EXPECT_NE(rooms.output.find("Lobby"), std::string::npos);
  EXPECT_NE(rooms.output.find("/srv/files (download)"), std::string::npos);
  Outcome nodes = in_host({"nodes"});
  EXPECT_EQ(nodes.status, 0);
  // With poll cleared, the two remaining flags must stand next to each other in the listing.
  EXPECT_NE(nodes.output.find("hold,once-a-day"), std::string::npos) << nodes.output;
  EXPECT_NE(nodes.output.find("send pw set  expect pw none"), std::string::npos);
  EXPECT_NE(nodes.output.find("last call never"), std::string::npos);
  EXPECT_NE(nodes.output.find("Files (3, last 0)"), std::string::npos);
  // The listing may say that a password is set, as checked above, but must not print its text.
  EXPECT_EQ(nodes.output.find("hunter2"), std::string::npos) << "a password was shown";
}

TEST_F(KvnhostTest, RefusalsExitNonZeroWithAMessage) {
  // The node and the user are there for the cases to collide with or refer to. This node becomes
  // node 0, the number the duplicate-id message must name.
  ASSERT_EQ(in_host({"node", "add", "1-555-0200", "Beta"}).status, 0);
  ASSERT_EQ(in_host({"user", "add", "Mary"}).status, 0);
  // The message is a fragment to look for anywhere in the output. The duplicates differ in form on
  // purpose: "mary" collides with "Mary", and "15550200" with "1-555-0200", so neither letter case
  // nor dashes make a new name or id. Several cases use 1-555-0300 again, which works because each
  // of those adds must be refused.
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"user", "add", "mary"}, "already exists"},
      {{"user", "add", "A name that is far too long"}, "too long"},
      {{"room", "add", "Lobby"}, "already exists"},
      {{"room", "add", "Up", "--download"}, "requires --dir"},
      {{"share", "Nowhere", "1-555-0200"}, "no room"},
      {{"share", "Lobby", "9-999-9999"}, "no node"},
      {{"share", "Mail", "1-555-0200"}, "cannot be shared"},
      {{"share", "Aide", "1-555-0200"}, "never shared"},
      {{"node", "add", "15550200", "Other"}, "already node 0"},
      {{"node", "add", "1-555-0300", "Gamma", "--send-pw", "twenty characters!!!"}, "too long"},
      {{"node", "add", "1-555-0300", "Gamma", "--speed", "50"}, "speed-table index"},
      {{"node", "set", "1-555-0200", "--poll", "--clear-poll"}, "contradict"},
      {{"node", "set", "1-555-0999", "--poll"}, "no node"},
      {{"node", "add", "1-555-0300"}, "required"},
      {{"node"}, "subcommand"},
      {{"nods"}, "unknown command \"nods\""},
      {{"node", "frob", "1"}, "unknown command \"node frob\""},
      {{"mail", "--from", "Sam", "--to", "Mary", ""}, "the text is empty"},
      {{"post", "Lobby", "--from", "Sam", " \n"}, "the text is empty"},
      {{"user", "add", "Bad\x1b[2JName"}, "control byte 0x1b"},
      {{"node", "set", "1-555-0200", "--name", "Two\nLines"}, "control byte 0x0a"},
      {{"room", "add", "Arch", "--archive", "../../x"}, "plain file name"},
      {{"node", "add", "1-555-0300", "Gamma", "--speed", "-2400"}, "neither a speed-table index"},
      {{"node", "set", "1-555-0200", "--speed", "-1"}, "neither a speed-table index"},
  };
  // All cases run in order on one host, so a command wrongly accepted can also upset later ones.
  // The checks are non-fatal so that one failure does not hide the rest, and the joined arguments
  // tell which case failed.
  for (const auto& c : cases) {
    Outcome r = in_host(c.args);
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_NE(r.status, 0) << line;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << line << "\n" << r.output;
  }
  // Here init gets the directory as its own argument, without -C, and must refuse the one SetUp
  // already filled.
  Outcome again = kvnhost(dir, {"init", "host", "--id", "1", "--name", "Again"});
  EXPECT_NE(again.status, 0);
  EXPECT_NE(again.output.find("already holds a host"), std::string::npos);
  // The scratch directory only contains the host directory and is not a host itself.
  Outcome elsewhere = kvnhost(dir, {"-C", ".", "users"});
  EXPECT_NE(elsewhere.status, 0);
  EXPECT_NE(elsewhere.output.find("not a host directory"), std::string::npos);
}

// All five programs answer --help and --version on standard output with status 0, also where no
// host is (LoGMaKeR would otherwise make a log, the viewer look for a table).
TEST(Programs, AnswerHelpAndVersion) {
  ScratchDir dir;
  for (const char* program : {"KVNnetworker", "PeeKLeDGeR", "LoGMaKeR", "kvnhost", "kvnxfer"}) {
    std::string out, err;
    // Standard output and standard error are captured apart, so help printed on the wrong stream
    // fails here.
    EXPECT_EQ(test::run_split({bin(program), "--help"}, dir.path(), out, err), 0) << program;
    // Leaving out the first letter accepts both "Usage:" and "usage:".
    EXPECT_NE(out.find("sage:"), std::string::npos) << program << ": " << out;
    EXPECT_EQ(err, "") << program;
    EXPECT_EQ(test::run_split({bin(program), "--version"}, dir.path(), out, err), 0) << program;
    // A search backwards from position 0 can match only at the very start, so the version line
    // must begin with the program's name.
    EXPECT_EQ(out.rfind(program, 0), 0u) << out;
    EXPECT_NE(out.find(KVN_PACKAGE_VERSION), std::string::npos) << out;
  }
  EXPECT_FALSE(kvn::file_exists(dir.file("netlog.sys")));
}

TEST(Kvnhost, EveryCommandHasHelp) {
  ScratchDir dir;
  // The empty entry stands for kvnhost --help with no command.
  const std::vector<std::vector<std::string>> commands = {
      {},           {"init"},  {"user"},  {"user", "add"}, {"users"}, {"room"}, {"room", "add"},
      {"rooms"},    {"share"}, {"node"},  {"node", "add"}, {"node", "set"}, {"nodes"},
  };
  // Each command is copied, since the table is const and --help is appended. After that even the
  // empty entry has a first word for the failure text.
  for (auto c : commands) {
    c.push_back("--help");
    Outcome r = kvnhost(dir, c);
    EXPECT_EQ(r.status, 0) << c.front();
    EXPECT_NE(r.output.find("Usage:"), std::string::npos) << c.front();
  }
}

}  // namespace
}  // namespace kvn
