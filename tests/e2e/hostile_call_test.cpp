// Hostile callers against a real networker waiting for calls on the virtual modem: a 100 KB
// identification, an identification without NULs, commands without NULs, blocks without end, and
// garbage after the handshake. After each the networker goes on waiting and serves the next
// caller; its descriptors and memory stay flat over the calls (a few in make test, 500 with
// KVN_SOAK=1, make soak). The in-process tests of tests/protocol cover the slow ones on the fake
// clock.
#include <gtest/gtest.h>

#include <algorithm>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "e2e/caller.h"
#include "serial/driver.h"
#include "transfer/xmodem.h"
#include "support/the_call.h"

namespace kvn::e2e {
namespace {

enum Kind { big_id, id_without_nuls, commands_without_nuls, endless_blocks, garbage, kKinds };

const char* kind_name(int k) {
  static const char* names[] = {"a 100 KB identification", "an identification without NULs",
                                "commands without NULs", "blocks without end",
                                "garbage after the handshake"};
  return names[k];
}

// One hostile call from a child process; its exit status says whether it got through the
// handshake (0) or not (1).
int hostile_call(int port, int kind) {
  if (!dial_and_handshake(port)) return 1;
  const std::string id = std::string("1-555-0900") + '\0' + "Mallory" + '\0';
  switch (kind) {
    case big_id:
      send_transfer(std::string(50 * 1024, 'i') + '\0' + std::string(50 * 1024, 'n') + '\0');
      command(std::string(1, '\0'));
      break;
    case id_without_nuls:
      send_transfer("1-555-0900Mallory");
      break;
    case commands_without_nuls:
      send_transfer(id);
      command("\xca" + std::string(900, 'p'));
      command("\x05" + std::string(1023, 'r'));
      command("\x03" + std::string(1023, 'f'));
      command(std::string(1, '\0'));
      break;
    case endless_blocks:
      send_transfer(id);
      test::the_call().xfer.mode = 'Y';
      if (send_start(test::the_call().xfer)) {
        std::string block(1024, 'b');
        while (send_bytes(test::the_call().xfer, reinterpret_cast<const uint8_t*>(block.data()), block.size())) {
        }
      }
      break;
    case garbage: {
      send_transfer(id);
      uint32_t x = 12345;
      std::string noise(4096, '\0');
      for (int round = 0; round < 40 && com_carrier(test::the_call().line()); ++round) {
        for (auto& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
        com_write_block(test::the_call().line(), reinterpret_cast<const uint8_t*>(noise.data()), static_cast<int>(noise.size()));
      }
      break;
    }
  }
  serial_reset();
  return 0;
}

size_t descriptors_of(pid_t pid) {
  size_t n = 0;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

long rss_kb_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

class HostileCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = scratch_.file("alpha");
    std::string out;
    ASSERT_EQ(test::init_alpha_host(host_, scratch_.path(), out), 0) << out;
    port_ = test::free_tcp_port();
    pid_ = start_networker(host_, port_, "600", scratch_.file("alpha.out"));
    ASSERT_TRUE(wait_for_event(host_, "1:", 20));
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // One call from a child; waits until the networker has written its end ("Done", or the failed
  // identification) and is back waiting.
  void call(int kind) {
    size_t ends = call_ends();
    pid_t child = fork();
    if (child == 0) _exit(hostile_call(port_, kind));
    EXPECT_EQ(wait_exit(child, 120), 0) << kind_name(kind);
    for (int i = 0; i < 600 && call_ends() == ends; ++i) usleep(100000);
    EXPECT_GT(call_ends(), ends) << kind_name(kind) << " did not end";
  }
  // The networker's count of open descriptors once a call is over: the fewest of a few looks, as
  // it writes its call state file just after the call's last event.
  size_t settled_descriptors() {
    size_t fewest = descriptors_of(pid_);
    for (int i = 0; i < 10; ++i) {
      usleep(50000);
      fewest = std::min(fewest, descriptors_of(pid_));
    }
    return fewest;
  }
  size_t call_ends() {
    size_t n = 0;
    for (const auto& l : netlog(host_)) n += l == "17:" || l.rfind("28:", 0) == 0;
    return n;
  }

  test::ScratchDir scratch_;
  std::string host_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(HostileCalls, NetworkerKeepsWaitingAndStaysFlat) {
  const int calls = std::getenv("KVN_SOAK") ? 500 : kKinds;
  for (int k = 0; k < kKinds; ++k) call(k);  // warm-up: every kind once
  size_t fds = settled_descriptors();
  long rss = rss_kb_of(pid_);
  for (int i = 0; i < calls; ++i) call(i % kKinds);
  EXPECT_EQ(settled_descriptors(), fds);
  EXPECT_LE(rss_kb_of(pid_), rss + 256) << "VmRSS in kB";
  Lines log = netlog(host_);
  EXPECT_TRUE(has(log, "28:==1-555-0900Mallory=")) << ::testing::PrintToString(log);
  EXPECT_TRUE(has(log, "28:==" + std::string(19, 'i') + "=")) << ::testing::PrintToString(log);
  kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(pid_, 30), 0);
  pid_ = -1;
  EXPECT_TRUE(file_exists(host_ + "/krvntabl.sys"));
}

}  // namespace
}  // namespace kvn::e2e
