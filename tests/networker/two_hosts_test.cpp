// Two host directories loaded into two Hosts in one process, each with its own tables, files and
// message bases: a letter goes from each host's mail list through the network form into the
// other's mailbox, and neither host's files see the other's work.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/host.h"
#include "common/hostfiles.h"
#include "common/netlog.h"
#include "common/nodes.h"
#include "common/tables.h"
#include "common/text.h"
#include "mail/mail.h"
#include "mail/route.h"
#include "msgbase/msgfile.h"
#include "msgbase/userlog.h"
#include "protocol/answer.h"
#include "protocol/call_setup.h"
#include "rooms/vortex.h"
#include "serial/driver.h"
#include "serial/handshake.h"
#include "serial/modem.h"
#include "networker/networker.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace kvn::test {
namespace {

struct Side {
  std::string dir, id, name;
  std::unique_ptr<Host> host = std::make_unique<Host>();
};

std::vector<uint8_t>& wire() {
  static std::vector<uint8_t> bytes;
  return bytes;
}
int to_wire(const uint8_t* data, size_t n) {
  wire().insert(wire().end(), data, data + n);
  return 1;
}

class TwoHosts : public ::testing::Test {
 protected:
  ScratchDir scratch;
  Side alpha{scratch.file("alpha"), "1-555-0100", "Alpha"};
  Side bravo{scratch.file("bravo"), "1-555-0200", "Bravo"};
  FILE* quiet = nullptr;

  void kvnhost(const std::vector<std::string>& args) {
    std::vector<std::string> argv{bin("kvnhost")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    ASSERT_EQ(run_capture(argv, scratch.path(), out), 0) << out;
  }

  void SetUp() override {
    quiet = std::fopen("/dev/null", "w");
    set_console_stream(quiet);
    for (Side* s : {&alpha, &bravo}) {
      kvnhost({"init", s->dir, "--id", s->id, "--name", s->name});
    }
    kvnhost({"-C", alpha.dir, "user", "add", "Ann"});
    kvnhost({"-C", bravo.dir, "user", "add", "Bob"});
    kvnhost({"-C", alpha.dir, "node", "add", bravo.id, bravo.name});
    kvnhost({"-C", bravo.dir, "node", "add", alpha.id, alpha.name});
    kvnhost({"-C", alpha.dir, "mail", "--from", "Ann", "--to", "Bob@" + bravo.id, "From Ann."});
    kvnhost({"-C", bravo.dir, "mail", "--from", "Bob", "--to", "Ann@" + alpha.id, "From Bob."});
    before_loading();
    // Each host is loaded from its own host directory as the networker's start-up loads it, and
    // reaches every file of its own there and in its net directory, whatever the current one is.
    ASSERT_EQ(chdir(scratch.path().c_str()), 0);
    for (Side* s : {&alpha, &bravo}) {
      s->host->dir = s->dir;
      open_host_data(*s->host, false);
      read_room(*s->host, 0);
    }
  }

  // What a test adds to both host directories before they are loaded.
  virtual void before_loading() {}

  void TearDown() override {
    serial_reset();
    host_files_close(*alpha.host);
    host_files_close(*bravo.host);
    set_console_stream(stdout);
    if (quiet) std::fclose(quiet);
  }

  // The letters `from` holds for `to`, in the network form, as its mail list sends them.
  std::vector<uint8_t> outgoing(Side& from, Side& to) {
    CurrentNode cur;
    int node = find_node(*from.host, cur, to.id);
    EXPECT_GE(node, 0);
    int fd = open_with_retries(mail_list_path(*from.host, node), OpenMode::read);
    EXPECT_GE(fd, 0);
    wire().clear();
    send_mail_list(*from.host, fd, to_wire);
    close_file(fd);
    return wire();
  }

  // What arrives is delivered as a received batch is: mail.$$$ of the receiving host.
  void arrive(Side& at, const std::vector<uint8_t>& bytes) {
    write_file(received_mail_path(*at.host), std::string(bytes.begin(), bytes.end()));
    ReceivedMail mail;
    deliver_mail(*at.host, mail, false);
  }

  // The texts in a user's mailbox, read from the host's own user log and mail file.
  std::vector<std::string> mailbox(Side& s, const char* user) {
    char name[20];
    copy_cstr(name, sizeof name, user);
    UserLogRecord rec;
    int n = find_user(*s.host, true, name, sizeof name, rec);
    EXPECT_GE(n, 0) << user;
    std::vector<std::string> texts;
    if (n < 0) return texts;
    log_read(*s.host, rec, n);
    MessageRecord m;
    for (int i = 0; i < UserLogRecord::kMailboxSlots; ++i) {
      if (rec.mail_number(i) == 0) continue;
      msg_find(s.host->mail, m, rec.mail_number(i), rec.mail_sector(i));
      if (m.msgNo == rec.mail_number(i)) texts.push_back(m.text);
    }
    return texts;
  }
};

TEST_F(TwoHosts, MailGoesBothWaysEachHostInItsOwnFiles) {
  EXPECT_EQ(alpha.host->cfg.node_name(), "Alpha");
  EXPECT_EQ(bravo.host->cfg.node_name(), "Bravo");
  std::string alpha_mail = read_file(alpha.dir + "/" + kMailFile);

  std::vector<uint8_t> to_bravo = outgoing(alpha, bravo);
  ASSERT_FALSE(to_bravo.empty());
  arrive(bravo, to_bravo);
  // Bob's mailbox on Bravo: his own copy of what he wrote, and Ann's letter.
  EXPECT_EQ(mailbox(bravo, "Bob"), (std::vector<std::string>{"From Bob.", "From Ann."}));
  // Bravo's delivery stored nothing in Alpha's mail file.
  EXPECT_EQ(read_file(alpha.dir + "/" + kMailFile), alpha_mail);

  std::string bravo_mail = read_file(bravo.dir + "/" + kMailFile);
  arrive(alpha, outgoing(bravo, alpha));
  EXPECT_EQ(mailbox(alpha, "Ann"), (std::vector<std::string>{"From Ann.", "From Bob."}));
  EXPECT_EQ(read_file(bravo.dir + "/" + kMailFile), bravo_mail);
  // Each host's message numbers count only its own letters: the one written there, the one
  // received.
  EXPECT_EQ(alpha.host->mail.hdr.newest_msg(), 2u);
  EXPECT_EQ(bravo.host->mail.hdr.newest_msg(), 2u);
}

// What a host writes and reads during and after a run (the duplicate table, the route table, the
// table file and user names at exit, the file of a misnamed room) is in its own host directory,
// not in the current one.
TEST_F(TwoHosts, EachHostKeepsItsOwnFilesInItsHostDirectory) {
  RouteRecord route;
  route.set_dest("1-555-0999");
  route.set_next_hop(bravo.id);
  write_file(alpha.dir + "/" + kRouteFile, std::string(route.data(), route.data() + RouteRecord::kSize));
  route_table_load(*alpha.host);
  route_table_load(*bravo.host);
  EXPECT_EQ(alpha.host->route_table.size(), 1u);
  EXPECT_TRUE(bravo.host->route_table.empty());
  for (Side* s : {&alpha, &bravo}) {
    SCOPED_TRACE(s->name);
    std::remove((s->dir + "/" + kVortexFile).c_str());
    std::remove((s->dir + "/" + kTableFile).c_str());
    s->host->vortex.entries.assign(1, VortexEntry{});
    vtx_save(*s->host, 0);
    EXPECT_TRUE(save_tables(*s->host, false));
    EXPECT_TRUE(file_exists(s->dir + "/" + kVortexFile));
    EXPECT_TRUE(file_exists(s->dir + "/" + kTableFile));
  }
  for (const char* name : {kVortexFile, kTableFile, kUserFile, kRouteFile}) {
    EXPECT_FALSE(file_exists(scratch.file(name))) << name;
  }
}

// Both ends of a whole call in one process: Alpha calls Bravo over a socketpair, each side a Call
// of its own Host on a port of its own, each in a thread of its own. Alpha's letter and room
// message reach Bravo and Bravo's reach Alpha (after the reversal) exactly once, and each net log
// has its own side of the call only.
class OneProcessCall : public TwoHosts {
 protected:
  void before_loading() override {
    kvnhost({"-C", alpha.dir, "room", "add", "Chat"});
    kvnhost({"-C", bravo.dir, "room", "add", "Chat"});
    kvnhost({"-C", alpha.dir, "share", "Chat", bravo.id});
    kvnhost({"-C", bravo.dir, "share", "Chat", alpha.id});
    kvnhost({"-C", alpha.dir, "post", "Chat", "--from", "Ann", "Alpha's news"});
    kvnhost({"-C", bravo.dir, "post", "Chat", "--from", "Bob", "Bravo's news"});
  }

  std::string host_says(Side& s, const std::vector<std::string>& args) {
    std::vector<std::string> argv{bin("kvnhost"), "-C", s.dir};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    EXPECT_EQ(run_capture(argv, scratch.path(), out), 0) << out;
    return out;
  }
  std::string net_log(Side& s) {
    std::string out;
    EXPECT_EQ(run_capture({bin("PeeKLeDGeR")}, s.dir, out), 0) << out;
    return out;
  }
};

// The event texts of a net log as PeeKLeDGeR lists it, without their dates and times.
std::vector<std::string> events(const std::string& listing) {
  std::vector<std::string> texts;
  size_t at = 0;
  while (at < listing.size()) {
    size_t end = listing.find('\n', at);
    if (end == std::string::npos) end = listing.size();
    std::string line = listing.substr(at, end - at);
    at = end + 1;
    size_t colon = line.find(':');
    // " 1/03/127  0:42:18 Calling Bravo": the text follows the time's seconds and a blank.
    if (line.find('/') == std::string::npos || colon == std::string::npos || colon + 7 > line.size()) continue;
    texts.push_back(line.substr(colon + 7));
  }
  return texts;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST_F(OneProcessCall, BothEndsOfAWholeCallRunInOneProcess) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  CurrentNode cur;
  int bravo_at_alpha = find_node(*alpha.host, cur, bravo.id);
  ASSERT_GE(bravo_at_alpha, 0);
  CallOutcome placed = CallOutcome::not_answered;
  bool answered = false;
  // Each thread opens its own port: the line's descriptors are watched by the thread serving it.
  std::thread caller([&] {
    serial_attach_fd(0, sv[0]);
    Call call(*alpha.host, line_failed);
    call.line() = com_line(0);
    placed = call_connected_node(call, bravo_at_alpha);
  });
  std::thread answerer([&] {
    serial_attach_fd(1, sv[1]);
    Call call(*bravo.host, line_failed);
    call.line() = com_line(1);
    limit_unidentified_caller(call);
    answered = answer_sync(call.line(), 20);
    if (answered) answer_net_call(call);
    modem_hangup(call.line(), call.host);
  });
  caller.join();
  answerer.join();
  EXPECT_EQ(placed, CallOutcome::done);
  EXPECT_TRUE(answered);
  host_files_close(*alpha.host);
  host_files_close(*bravo.host);

  std::string ann = host_says(alpha, {"mailbox", "Ann"});
  std::string bob = host_says(bravo, {"mailbox", "Bob"});
  EXPECT_EQ(count_of(ann, "From Bob."), 1u) << ann;
  EXPECT_EQ(count_of(bob, "From Ann."), 1u) << bob;
  std::string alpha_chat = host_says(alpha, {"list", "Chat"});
  std::string bravo_chat = host_says(bravo, {"list", "Chat"});
  EXPECT_EQ(count_of(alpha_chat, "Bravo's news"), 1u) << alpha_chat;
  EXPECT_EQ(count_of(bravo_chat, "Alpha's news"), 1u) << bravo_chat;
  EXPECT_EQ(count_of(alpha_chat, "Alpha's news"), 1u) << alpha_chat;
  EXPECT_EQ(count_of(bravo_chat, "Bravo's news"), 1u) << bravo_chat;

  // Each net log: its own side of the one call, in its order, and nothing of the other's.
  EXPECT_EQ(events(net_log(alpha)),
            (std::vector<std::string>{"Calling Bravo", "Stabilized", "Mail send start", "Mail sent",
                                      "Check mail done", "Send request for Chat", "Room xmit start",
                                      "Room xmit done", "Room Chat rcv start", "Room rcv done",
                                      "Reversal", "Mail rcvd", "Mail checked", "Reversal end", "Done",
                                      "Start save of Chat", "End save of Chat"}));
  EXPECT_EQ(events(net_log(bravo)),
            (std::vector<std::string>{"Call from Alpha (1-555-0100)", "Mail rcvd", "Mail checked",
                                      "Room Chat rcv start", "Room rcv done", "Room xmit start",
                                      "Room xmit done", "Reversal", "Mail send start", "Mail sent",
                                      "Check mail done", "Reversal end", "Start save of Chat",
                                      "End save of Chat", "Done"}));
}

}  // namespace
}  // namespace kvn::test
