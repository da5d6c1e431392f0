// A host directory made by the host kit with users chosen for the mail tests, loaded in-process as
// the networker's start-up loads it, and helpers to write received batches and read mailboxes.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/host.h"
#include "common/netlog.h"
#include "common/tables.h"
#include "common/timekeeping.h"
#include "mail/mail.h"
#include "msgbase/msgfile.h"
#include "msgbase/userlog.h"
#include "msgbase/netformat.h"
#include "msgbase/store.h"
#include "common/nodes.h"
#include "protocol/wire_peer.h"
#include "support/test_support.h"
#include "tools/hostkit/hostkit.h"

namespace kvn::test {

// Users: 0 Sysop, 1 Joe Smith, 2 Jon Brown, 3 Ann, 4 Full (mailbox filled by fill_mailbox),
// 5..11 fillers, 12 Twelve. Node 0 is Bravo.
enum : int { kSysop = 0, kJoe = 1, kJon = 2, kAnn = 3, kFull = 4, kTwelve = 12 };

struct StoredMail {
  std::string author, to, node_name, orig_id, room, text;
  uint16_t date = 0, time = 0;
};

// A string literal with its embedded NULs.
template <size_t N>
std::string with_nuls(const char (&s)[N]) {
  return std::string(s, N - 1);
}

inline std::vector<uint8_t>& collected() {
  static std::vector<uint8_t> bytes;
  return bytes;
}
inline int collect(const uint8_t* data, size_t n) {
  collected().insert(collected().end(), data, data + n);
  return 1;
}

struct MailTest : ::testing::Test {
  ScratchDir scratch;
  std::string host;
  FILE* quiet = nullptr;

  void SetUp() override {
    host = scratch.file("host");
    HostOptions o;
    o.name = "Home";
    o.maxlogtab = 16;
    o.mail_sectors = 4096;
    hostkit_init(host, o);
    for (const char* name : {"Joe Smith", "Jon Brown", "Ann", "Full"}) hostkit_add_user(host, name);
    for (int i = 5; i < kTwelve; ++i) hostkit_add_user(host, "Filler" + std::to_string(i));
    hostkit_add_user(host, "Twelve");
    hostkit_add_node(host, "1-555-0200", "Bravo");
    open_host(host);
    quiet = std::fopen("/dev/null", "w");
    set_console_stream(quiet);
    collected().clear();
  }
  void TearDown() override {
    fake_clock_disable();
    set_console_stream(stdout);
    if (quiet) std::fclose(quiet);
    close_host();
  }

  // One message in the network form, as a peer sends it.
  std::string net_message(const std::string& to, const std::string& author,
                          const std::string& text) {
    clear_message(default_host().msgbuf);
    copy_cstr(default_host().msgbuf.to, sizeof default_host().msgbuf.to, to.c_str());
    copy_cstr(default_host().msgbuf.author, sizeof default_host().msgbuf.author, author.c_str());
    copy_cstr(default_host().msgbuf.text, sizeof default_host().msgbuf.text, text.c_str());
    copy_cstr(default_host().msgbuf.nodeName, sizeof default_host().msgbuf.nodeName, "Bravo");
    copy_cstr(default_host().msgbuf.orig_id, sizeof default_host().msgbuf.orig_id, "1-555-0200");
    default_host().msgbuf.date = day_number(126, 12, 24);
    default_host().msgbuf.time = time_code(9, 15, 0);
    collected().clear();
    send_net_msg(default_host(), default_host().msgbuf, collect);
    return std::string(collected().begin(), collected().end());
  }

  void write_batch(const std::string& bytes) { write_file(received_mail_path(default_host()), bytes); }

  // Stores local mail for `user` until only `free_slots` of the 63 countable slots are free.
  void fill_mailbox(int user, int free_slots) {
    for (int i = 0; i < 63 - free_slots; ++i) {
      clear_message(default_host().msgbuf);
      copy_cstr(default_host().msgbuf.author, sizeof default_host().msgbuf.author, "Filler");
      copy_cstr(default_host().msgbuf.text, sizeof default_host().msgbuf.text, "old mail");
      UserLogRecord user_log;
      log_read(default_host(), user_log, user);
      ASSERT_TRUE(store_mail(default_host(), user_log, user));
    }
  }

  // The live mail of a user's mailbox, in slot order.
  std::vector<StoredMail> mailbox(int user) {
    std::vector<StoredMail> out;
    int was = default_host().cur_room;
    read_room(default_host(), 1);
    UserLogRecord u;
    log_read(default_host(), u, user);
    for (int i = 0; i < UserLogRecord::kMailboxSlots; ++i) {
      uint32_t n = u.mail_number(i);
      if (n == 0 || n < default_host().mail.hdr.oldest_msg()) continue;
      msg_find(cur_file(default_host()), default_host().msgbuf, n, u.mail_sector(i));
      if (default_host().msgbuf.msgNo != n) continue;
      out.push_back(StoredMail{default_host().msgbuf.author, default_host().msgbuf.to, default_host().msgbuf.nodeName, default_host().msgbuf.orig_id,
                               default_host().msgbuf.room, default_host().msgbuf.text, default_host().msgbuf.date, default_host().msgbuf.time});
    }
    read_room(default_host(), was);
    return out;
  }

  std::vector<std::string> netlog() const { return read_netlog(net_path(default_host(), "netlog.sys")); }
};

}  // namespace kvn::test
