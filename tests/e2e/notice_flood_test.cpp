// The notice flood, played against a real networker waiting for calls: a caller that is not in
// the node table and gives no password sends 1,500 file requests for rooms that do not exist, as
// fast as the exchange goes. Each is refused with an Aide-room notice and two net log events, so
// unchecked it wraps the message base (the Chat room's messages are overwritten) and the net log
// (its earlier history is gone). Now the caller is hung up on after a bounded number of refused
// commands, the call posts a handful of notices of one kind and then one count of the rest, and
// its events beyond half the ring are counted in one event at its end.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "e2e/caller.h"
#include "exchange/command.h"
#include "support/the_call.h"

namespace kvn::e2e {
namespace {

constexpr int kChatMessages = 30;
constexpr int kHistory = 200;   // earlier events in the 512-record net log
constexpr int kRequests = 1500;

// The caller in a child: identification as an unknown system, then file requests until the
// line drops or all are sent. Writes how many refusals it got to `tally`.
int flood(int port, const std::string& tally) {
  if (!dial_and_handshake(port)) return 1;
  send_transfer(std::string("1-555-0900") + '\0' + "Mallory" + '\0');
  int refused = 0;
  for (int i = 0; i < kRequests && com_carrier(test::the_call().line()); ++i) {
    std::string room = "NoRoom" + std::to_string(i);
    size_t length = compose_cmd_fixed(test::the_call(), NET_FILE_REQ, room.c_str(), "*.*");
    send_net_cmd(test::the_call(), true, length);
    if (test::the_call().cmd_buf[0] == 0 && std::string(reply_text(test::the_call())) == room + " unknown") ++refused;
  }
  if (com_carrier(test::the_call().line())) send_net_cmd(test::the_call(), false, compose_cmd(test::the_call(), NET_END));
  std::ofstream(tally) << refused;
  serial_reset();
  return 0;
}

// Earlier events, as older calls left them: "history N" in the first slots of the ring.
void write_history(const std::string& host) {
  std::string path = host + "/net/netlog.sys";
  std::vector<unsigned char> log = read_bytes(path);
  for (int i = 0; i < kHistory; ++i) {
    NetLogRecord r;
    r.set_type(kEvText);
    r.set_date(day_number(126, 12, 1));
    r.set_text("history " + std::to_string(i));
    std::copy(r.data(), r.data() + NetLogRecord::kSize, log.begin() + 2 + i * NetLogRecord::kSize);
  }
  put16(log.data(), kHistory);
  test::write_file(path, std::string(log.begin(), log.end()));
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class NoticeFlood : public ::testing::Test {
 protected:
  std::string kvnhost(const std::vector<std::string>& args, int want = 0) {
    std::vector<std::string> argv{bin("kvnhost"), "-C", host_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    EXPECT_EQ(test::run_capture(argv, scratch_.path(), out), want) << out;
    return out;
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  test::ScratchDir scratch_;
  std::string host_ = scratch_.file("alpha");
  pid_t pid_ = -1;
};

TEST_F(NoticeFlood, AnUnknownCallerCannotWipeTheRoomsOrTheNetLog) {
  std::string out;
  ASSERT_EQ(test::init_alpha_host(host_, scratch_.path(), out), 0) << out;
  kvnhost({"room", "add", "Chat"});
  for (int i = 1; i <= kChatMessages; ++i) kvnhost({"post", "Chat", "--from", "Ann", "chat " + std::to_string(i)});
  write_history(host_);
  int port = test::free_tcp_port();
  pid_ = start_networker(host_, port, "600", scratch_.file("alpha.out"));
  ASSERT_TRUE(wait_for_event(host_, "1:", 20));

  std::string tally = scratch_.file("tally");
  pid_t child = fork();
  if (child == 0) _exit(flood(port, tally));
  EXPECT_EQ(wait_exit(child, 300), 0);
  ASSERT_TRUE(wait_for_event(host_, "17:", 60)) << ::testing::PrintToString(netlog(host_));
  kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(pid_, 30), 0);
  pid_ = -1;

  // Hung up on long before the end, and answered every request it got in.
  int refused = std::stoi(read_file(tally));
  EXPECT_EQ(refused, 200);

  // Every Chat message is still there; the Aide room holds a handful of refusals and their count.
  std::string chat = kvnhost({"list", "Chat"});
  for (int i = 1; i <= kChatMessages; ++i) {
    EXPECT_NE(chat.find("\nchat " + std::to_string(i) + "\n"), std::string::npos) << i << chat;
  }
  std::string aide = kvnhost({"list", "Aide"});
  EXPECT_EQ(count(aide, "Unknown room NoRoom"), 5u) << aide;
  EXPECT_EQ(count(aide, "195 more: Unknown room"), 1u) << aide;
  EXPECT_LE(count(aide, "\n#"), 10u) << aide;
  kvnhost({"check"});

  // The earlier history is all there; the call took at most half the ring and says what it left
  // out.
  Lines log = netlog(host_);
  for (int i = 0; i < kHistory; ++i) EXPECT_TRUE(has(log, "40:history " + std::to_string(i))) << i;
  EXPECT_TRUE(has(log, "40:200 commands refused: hung up")) << ::testing::PrintToString(log);
  size_t summaries = 0;
  for (const auto& l : log) summaries += l.find("events of this call not logged") != std::string::npos;
  EXPECT_EQ(summaries, 1u) << ::testing::PrintToString(log);
}

}  // namespace
}  // namespace kvn::e2e
