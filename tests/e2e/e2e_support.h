// Helpers for whole calls between real KVNnetworker processes on host directories made by kvnhost,
// joined by the virtual modem on 127.0.0.1.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/hostfiles.h"
#include "common/records.h"
#include "common/tables.h"
#include "msgbase/msgfile.h"
#include "platform/platform.h"
#include "support/test_support.h"
#include "tools/hostkit/hostkit.h"

namespace kvn::e2e {

using Lines = std::vector<std::string>;

// KVNnetworker `arg` in `host`, its line the virtual modem on `port` (plus `line_extra`, e.g.
// ",speed=9600,throttle"), its console in `out`.
inline pid_t start_networker(const std::string& host, int port, const std::string& arg,
                             const std::string& out, const std::string& line_extra = "") {
  std::string line = "tcp:listen=127.0.0.1:" + std::to_string(port) + line_extra;
  std::string prog = test::bin("KVNnetworker");
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    if (chdir(host.c_str()) != 0) _exit(126);
    setenv("KVN_COM1", line.c_str(), 1);
    execl(prog.c_str(), prog.c_str(), arg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Exit status, or -1 when it had to be killed after `seconds`.
inline int wait_exit(pid_t pid, int seconds) {
  int status = 0;
  for (int i = 0; i < seconds * 20; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    usleep(50000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// The net log as "type:text" lines, oldest first.
inline Lines netlog(const std::string& host) {
  std::vector<unsigned char> b = test::read_bytes(host + "/net/netlog.sys");
  Lines lines;
  if (b.size() < 2) return lines;
  size_t slots = (b.size() - 2) / NetLogRecord::kSize;
  unsigned index = get16(b.data());
  for (size_t k = 0; k < slots; ++k) {
    NetLogRecord r;
    std::memcpy(r.data(), b.data() + 2 + ((index + k) % slots) * NetLogRecord::kSize,
                NetLogRecord::kSize);
    if (r.type() != 0) lines.push_back(std::to_string(r.type()) + ":" + r.text());
  }
  return lines;
}

inline bool has(const Lines& l, const std::string& line) {
  return std::find(l.begin(), l.end(), line) != l.end();
}

inline int count(const Lines& l, const std::string& line) {
  return static_cast<int>(std::count(l.begin(), l.end(), line));
}

// Polls the net log (written record by record) until `line` is in it `times` times.
inline bool wait_for_event(const std::string& host, const std::string& line, int seconds,
                           int times = 1) {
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

// The lines of `all` whose type is one of `types`, in order.
inline Lines only(const Lines& all, std::initializer_list<int> types) {
  Lines out;
  for (const auto& l : all) {
    int t = std::stoi(l.substr(0, l.find(':')));
    if (std::find(types.begin(), types.end(), t) != types.end()) out.push_back(l);
  }
  return out;
}

inline std::vector<std::pair<int, std::string>> calllog(const std::string& host) {
  std::vector<unsigned char> b = test::read_bytes(host + "/calllog.sys");
  std::vector<std::pair<int, std::string>> out;
  for (int i = 0; i < get16(b.data()); ++i) {
    CallLogEntry e;
    std::memcpy(e.data(), b.data() + 6 + 28 * i, 28);
    out.emplace_back(e.code(), e.text());
  }
  return out;
}

inline uint16_t last_call_day(const std::string& host, int node) {
  std::vector<unsigned char> b = test::read_bytes(host + "/krvnnet.sys");
  return get16(b.data() + node * NodeRecord::kSize + 80);
}

inline uint16_t node_flags(const std::string& host, int node) {
  std::vector<unsigned char> b = test::read_bytes(host + "/krvnnet.sys");
  return get16(b.data() + node * NodeRecord::kSize + 86);
}

// Runs kvnhost with `args` in `cwd`; its exit status, with stdout and stderr in `out`.
inline int kvnhost(const std::vector<std::string>& args, const std::string& cwd, std::string& out) {
  std::vector<std::string> argv{test::bin("kvnhost")};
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
    msgbase_reset();
    host_files.mail = open_with_retries(kMailFile, OpenMode::read);
    host_files.log = open_with_retries(kLogFile, OpenMode::read);
    cur_room = 1;
    UserLogRecord u;
    log_read(u, number);
    for (int i = 0; i < UserLogRecord::kMailboxSlots; ++i) {
      uint32_t n = u.mail_number(i);
      if (n == 0 || n < mail_hdr.oldest_msg()) continue;
      msg_find(n, u.mail_sector(i));
      if (msgbuf.msgNo != n) continue;
      out.push_back(Letter{msgbuf.author, msgbuf.to, msgbuf.nodeName, msgbuf.orig_id, msgbuf.text});
    }
    close_file(host_files.mail);
    close_file(host_files.log);
  });
  return out;
}

}  // namespace kvn::e2e
