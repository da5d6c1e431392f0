// kvnxfer against lrzsz's sx and rx over a pipe pair, and kvnxfer's own failures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tuple>

#include "support/test_support.h"
#include "wire.h"

namespace kvn {
namespace {

// Starts a program with the given descriptors as its standard input and output, and its standard
// error in a file that the test can show on failure. The caller keeps its own copies of the
// descriptors and must close them.
pid_t spawn(const std::vector<std::string>& argv, int in, int out, const std::string& err_file) {
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in, 0);
    dup2(out, 1);
    int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err >= 0) dup2(err, 2);
    // The child also inherited the original pipe ends. If they stayed open, a program waiting for
    // end of file on a pipe might never get it, because its writing end would still be held.
    for (int fd = 3; fd < 256; ++fd) close(fd);
    std::vector<char*> args;
    // execvp wants non-const pointers but does not change the strings; the list must end with a
    // null pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only if the program could not be started. _exit keeps the child from running the
    // test program's own exit handlers.
    _exit(127);
  }
  return pid;
}

// Runs sender and receiver joined by two pipes; their exit statuses.
std::pair<int, int> run_pair(const std::vector<std::string>& sender,
                             const std::vector<std::string>& receiver) {
  // One pipe carries the blocks to the receiver, the other its answers back to the sender.
  int to_receiver[2], to_sender[2];
  // A status of -1 fails the checks for 0 on both sides.
  if (pipe(to_receiver) != 0 || pipe(to_sender) != 0) return {-1, -1};
  pid_t s = spawn(sender, to_sender[0], to_receiver[1], "sender.err");
  pid_t r = spawn(receiver, to_receiver[0], to_sender[1], "receiver.err");
  // The parent's copies must be closed before it waits, or neither program would see end of file
  // when its partner exits.
  for (int fd : {to_receiver[0], to_receiver[1], to_sender[0], to_sender[1]}) close(fd);
  return {test::wait_exit(s), test::wait_exit(r)};
}

struct Pairing {
  const char* name;
  std::vector<std::string> sender, receiver;
};

// The tests choose an entry by its index, so the Range in the instantiation below has to grow with
// this list. The names become part of test names, hence letters, digits and underscores only.
std::vector<Pairing> pairings() {
  std::string k = test::bin("kvnxfer");
  return {
      {"sx_to_kvnxfer", {"sx", "out.dat"}, {k, "receive", "in.dat"}},
      {"sx_k_to_kvnxfer", {"sx", "-k", "out.dat"}, {k, "receive", "in.dat"}},
      {"kvnxfer128_to_rx", {k, "send", "--block-size", "128", "out.dat"}, {"rx", "in.dat"}},
      {"kvnxfer_to_rx_c", {k, "send", "out.dat"}, {"rx", "-c", "in.dat"}},
      {"kvnxfer_to_rx_checksum", {k, "send", "out.dat"}, {"rx", "in.dat"}},
  };
}

class InteropTest : public ::testing::TestWithParam<std::tuple<int, size_t>> {
 protected:
  test::ScratchDir dir;
};

TEST_P(InteropTest, FileMatchesByteForByteUpToThePadding) {
  auto [which, size] = GetParam();
  Pairing p = pairings()[static_cast<size_t>(which)];
  // The seed follows from the size, so a failing case gets the same bytes again on the next run.
  std::string data = test::pattern(size, static_cast<uint32_t>(size) + 11);
  test::write_file("out.dat", data);
  auto [sender, receiver] = run_pair(p.sender, p.receiver);
  EXPECT_EQ(0, sender) << test::read_file("sender.err");
  EXPECT_EQ(0, receiver) << test::read_file("receiver.err");
  // The transfer fills up the last block, so the received file may be longer than the one sent.
  EXPECT_TRUE(test::same_up_to_padding(data, test::read_file("in.dat"))) << p.name;
}

// Indexes 0 to 4 with three sizes make fifteen tests, named like sx_to_kvnxfer_1100.
INSTANTIATE_TEST_SUITE_P(Lrzsz, InteropTest,
                         ::testing::Combine(::testing::Range(0, 5),
                                            ::testing::Values(size_t{1}, size_t{1100}, size_t{300000})),
                         [](const ::testing::TestParamInfo<std::tuple<int, size_t>>& info) {
                           return std::string(pairings()[static_cast<size_t>(std::get<0>(info.param))].name) +
                                  "_" + std::to_string(std::get<1>(info.param));
                         });

TEST(KvnxferTest, FailuresExitNonZeroWithAMessage) {
  test::ScratchDir dir;
  std::string k = test::bin("kvnxfer");
  std::string out;
  // The peer hangs up at once: nothing to receive.
  EXPECT_NE(0, test::run_capture({k, "receive", "in.dat"}, dir.path(), out));
  EXPECT_NE(std::string::npos, out.find("kvnxfer: receive of in.dat failed")) << out;
  EXPECT_NE(0, test::run_capture({k, "send", "missing.dat"}, dir.path(), out));
  // Both the reason and the closing summary line must appear.
  EXPECT_NE(std::string::npos, out.find("send_file failed to open missing.dat")) << out;
  EXPECT_NE(std::string::npos, out.find("kvnxfer: send of missing.dat failed")) << out;
  EXPECT_NE(0, test::run_capture({k, "send", "--block-size", "512", "x"}, dir.path(), out));
  EXPECT_NE(0, test::run_capture({k}, dir.path(), out));
}

}  // namespace
}  // namespace kvn
