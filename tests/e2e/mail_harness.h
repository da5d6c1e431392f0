// What the mail calls read beside the whole-call harness: node flags, work files as they grow, and
// the mailboxes of hosts whose networkers have stopped.
#pragma once

#include <sys/stat.h>

#include "common/host.h"
#include "common/hostfiles.h"
#include "common/tables.h"
#include "e2e/whole_call.h"
#include "msgbase/msgfile.h"
#include "msgbase/userlog.h"
#include "platform/platform.h"
#include "tools/hostkit/hostkit.h"

namespace kvn::e2e {

// Alpha (1-555-0100) and Bravo (1-555-0200), each with a node entry for the other.
inline void make_host_pair(const std::string& alpha, const std::string& bravo, const NodeSettings& to_bravo,
                           const NodeSettings& to_alpha) {
  HostOptions a;
  a.id = "1-555-0100";
  a.name = "Alpha";
  hostkit_init(alpha, a);
  HostOptions b;
  b.id = "1-555-0200";
  b.name = "Bravo";
  hostkit_init(bravo, b);
  hostkit_add_node(alpha, "1-555-0200", "Bravo", to_bravo);
  hostkit_add_node(bravo, "1-555-0100", "Alpha", to_alpha);
}

inline int count(const Lines& l, const std::string& line) {
  return static_cast<int>(std::count(l.begin(), l.end(), line));
}

// Polls the net log until `line` is in it `times` times.
inline bool wait_for_event(const std::string& host, const std::string& line, int seconds,
                           int times) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (count(netlog(host), line) >= times) return true;
    usleep(50000);
  }
  return false;
}

// Polls until the file at `path` holds at least `bytes` bytes.
inline bool wait_for_size(const std::string& path, long long bytes, int seconds) {
  for (int i = 0; i < seconds * 100; ++i) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && st.st_size >= bytes) return true;
    usleep(10000);
  }
  return false;
}

inline uint16_t node_flags(const std::string& host, int node) {
  std::vector<unsigned char> b = read_bytes(host + "/krvnnet.sys");
  return get16(b.data() + node * NodeRecord::kSize + 86);
}

// kvnhost with `args` in `cwd`: its exit status, with stdout and stderr in `out`.
inline int run_kvnhost(const std::vector<std::string>& args, const std::string& cwd,
                       std::string& out) {
  std::vector<std::string> argv{bin("kvnhost")};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::run_capture(argv, cwd, out);
}

struct Letter {
  std::string author, to, node_name, orig_id, text;
};

// The live mail of a user's mailbox, read from the files of a host whose networker is not running.
inline std::vector<Letter> mailbox_of(const std::string& host, const std::string& user) {
  int number = -1;
  for (const auto& u : hostkit_users(host)) {
    if (u.name == user) number = u.number;
  }
  std::vector<Letter> out;
  if (number < 0) return out;
  hostkit_view(host, [&] {
    msgbase_reset(default_host());
    default_host().mail.fd = open_with_retries(kMailFile, OpenMode::read);
    default_host().files.log = open_with_retries(kLogFile, OpenMode::read);
    default_host().cur_room = 1;
    UserLogRecord u;
    log_read(default_host(), u, number);
    for (int i = 0; i < UserLogRecord::kMailboxSlots; ++i) {
      uint32_t n = u.mail_number(i);
      if (n == 0 || n < default_host().mail.hdr.oldest_msg()) continue;
      msg_find(cur_file(default_host()), default_host().msgbuf, n, u.mail_sector(i));
      if (default_host().msgbuf.msgNo != n) continue;
      out.push_back(Letter{default_host().msgbuf.author, default_host().msgbuf.to, default_host().msgbuf.nodeName, default_host().msgbuf.orig_id, default_host().msgbuf.text});
    }
    close_file(default_host().mail.fd);
    close_file(default_host().files.log);
  });
  return out;
}

}  // namespace kvn::e2e
