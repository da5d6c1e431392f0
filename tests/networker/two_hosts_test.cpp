// Two host directories loaded into two Hosts in one process, each with its own tables, files and
// message bases: a letter goes from each host's mail list through the network form into the
// other's mailbox, and neither host's files see the other's work.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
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
#include "rooms/vortex.h"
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
    // Each host is loaded from its own host directory as the networker's start-up loads it, and
    // reaches every file of its own there and in its net directory, whatever the current one is.
    ASSERT_EQ(chdir(scratch.path().c_str()), 0);
    for (Side* s : {&alpha, &bravo}) {
      s->host->dir = s->dir;
      open_host_data(*s->host, false);
      read_room(*s->host, 0);
    }
  }

  void TearDown() override {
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

}  // namespace
}  // namespace kvn::test
