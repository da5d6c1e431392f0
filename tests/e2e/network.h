// A network of real KVNnetworker processes for end-to-end tests: host directories made by kvnhost,
// joined by the virtual modem on 127.0.0.1, sharing one room along the links of a graph. The
// process and net log helpers are those of the whole-call harness (whole_call.h).
//
// Every node waits for calls only while a call to it is placed, so each call is one pair of
// processes: the callee runs "KVNnetworker 10" (it waits for calls), the caller runs
// "KVNnetworker callout". At rest every node entry is no-callout and not poll; for the length of a
// call the caller's entry for the callee is made callable with poll, so the callout pass places
// exactly that call and the callee never calls anyone. Calls whose nodes differ run in parallel.
//
// The processes' console output is kept per call under ROOT/logs; the harness throws
// std::runtime_error when a host cannot be made, and reports what went wrong in a call in the
// CallResult, so a test decides what to assert.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/host.h"
#include "common/bytes.h"
#include "common/hostfiles.h"
#include "common/records.h"
#include "common/tables.h"
#include "common/timekeeping.h"
#include "e2e/whole_call.h"
#include "msgbase/msgfile.h"
#include "msgbase/store.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace kvn::e2e {

// ---- processes -----------------------------------------------------------------------------------

inline bool wait_for_text(const std::string& path, const std::string& text, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (test::read_file(path).find(text) != std::string::npos) return true;
    usleep(50000);
  }
  return false;
}

inline int count_of(const Lines& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// The lines that start with `prefix` ("49:" for all events of type 49).
inline Lines starting(const Lines& lines, const std::string& prefix) {
  Lines out;
  for (const auto& l : lines) {
    if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
  }
  return out;
}

// kvnhost with `args` in `cwd`; throws with its output when it fails.
inline std::string kvnhost(const std::vector<std::string>& args, const std::string& cwd = ".") {
  std::vector<std::string> argv{test::bin("kvnhost")};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  if (test::run_capture(argv, cwd, out) != 0) {
    std::string cmd;
    for (const auto& a : args) cmd += " " + a;
    throw std::runtime_error("kvnhost" + cmd + " failed: " + out);
  }
  return out;
}

// ---- a room's messages, as kvnhost list shows them -------------------------------------------------

struct RoomMessage {
  uint32_t number = 0;  // on this host
  std::string origin;   // "none" for a message without an origin
  uint32_t source = 0;
  std::string author;
  std::string text;
};

inline std::vector<RoomMessage> list_room(const std::string& host, const std::string& room) {
  std::istringstream in(kvnhost({"-C", host, "list", room}));
  std::vector<RoomMessage> out;
  std::string line;
  while (std::getline(in, line)) {
    // A message starts with "#NUMBER (origin ID, source NUMBER)".
    unsigned number = 0, source = 0;
    char origin[64] = "";
    int end = 0;
    if (std::sscanf(line.c_str(), "#%u (origin %63[^, ], source %u)%n", &number, origin, &source,
                    &end) == 3 && end > 0) {
      RoomMessage msg;
      msg.number = number;
      msg.origin = origin;
      msg.source = source;
      std::string rest = line.substr(static_cast<size_t>(end));
      size_t from = rest.find(" from ");
      if (from != std::string::npos) {
        msg.author = rest.substr(from + 6, rest.find(" @ ", from) - from - 6);
      }
      out.push_back(msg);
    } else if (!out.empty() && !line.empty()) {
      out.back().text += (out.back().text.empty() ? "" : "\n") + line;
    }
  }
  return out;
}

// ---- the network -------------------------------------------------------------------------------------

struct NetNodeInfo {
  std::string dir, id, name;
  int port = 0;
};

struct Posted {
  int node = 0;
  std::string origin;
  uint32_t source = 0;
  std::string author, text;
};

struct CallResult {
  int caller = 0, callee = 0;
  bool ok = false;
  std::string problem;  // empty when ok
  std::string caller_out, callee_out;  // the console files
};

using Edge = std::pair<int, int>;  // (caller, callee)

class Network {
 public:
  // `nodes` host directories under `root` (which must exist), each with the room `room`.
  Network(const std::string& root, int nodes, const std::string& room = "Chat")
      : root_(root), room_(room) {
    std::filesystem::create_directories(root_ + "/logs");
    for (int i = 0; i < nodes; ++i) {
      NetNodeInfo n;
      n.id = "1-555-" + std::to_string(1000 + i);
      n.name = "Node" + std::to_string(i);
      n.dir = root_ + "/" + n.name;
      n.port = test::free_tcp_port();
      kvnhost({"init", n.dir, "--id", n.id, "--name", n.name, "--maxlogrec", "4096"});
      kvnhost({"-C", n.dir, "room", "add", room_});
      nodes_.push_back(n);
    }
  }

  const NetNodeInfo& node(int i) const { return nodes_.at(static_cast<size_t>(i)); }
  int size() const { return static_cast<int>(nodes_.size()); }
  const std::string& room() const { return room_; }
  const std::vector<Posted>& posted() const { return posted_; }

  // Each knows the other (dial string to its modem, at rest neither callable nor poll) and shares
  // the room with it.
  void link(int a, int b) {
    add_entry(a, b);
    add_entry(b, a);
  }

  void link_all(const std::vector<std::vector<Edge>>& rounds) {
    for (const auto& matching : rounds) {
      for (const auto& e : matching) link(e.first, e.second);
    }
  }

  Posted post(int i, const std::string& author, const std::string& text) {
    std::string out = kvnhost({"-C", node(i).dir, "post", room_, "--from", author, text});
    size_t at = out.find("Posted message ");
    if (at == std::string::npos) throw std::runtime_error("post: " + out);
    Posted p{i, node(i).id, static_cast<uint32_t>(std::stoul(out.substr(at + 15))), author, text};
    posted_.push_back(p);
    return p;
  }

  // The calls of `edges` at once (no node in two of them); one result per edge. `during` runs once
  // every caller has been started.
  std::vector<CallResult> calls(const std::vector<Edge>& edges,
                                const std::function<void()>& during = nullptr) {
    std::vector<CallResult> results;
    std::vector<pid_t> callees, callers;
    for (const auto& e : edges) {
      CallResult r;
      r.caller = e.first;
      r.callee = e.second;
      std::string tag = std::to_string(++call_count_) + "-" + node(e.first).name + "-" +
                        node(e.second).name;
      r.caller_out = root_ + "/logs/" + tag + ".caller";
      r.callee_out = root_ + "/logs/" + tag + ".callee";
      set_callable(e.first, e.second, true);
      callees.push_back(start_networker(node(e.second).dir, node(e.second).port, "10", r.callee_out));
      results.push_back(r);
    }
    for (auto& r : results) {
      if (!wait_for_text(r.callee_out, "Net start", 30)) {
        r.problem = "the callee never started: " + test::read_file(r.callee_out);
      }
    }
    for (size_t k = 0; k < results.size(); ++k) {
      callers.push_back(start_networker(node(results[k].caller).dir, 0, "callout",
                                        results[k].caller_out));
    }
    if (during) during();
    for (size_t k = 0; k < results.size(); ++k) finish_call(results[k], callers[k], callees[k]);
    return results;
  }

  CallResult call(int caller, int callee, const std::function<void()>& during = nullptr) {
    return calls({{caller, callee}}, during).front();
  }

  // Every matching in turn; the results of every call.
  std::vector<CallResult> round(const std::vector<std::vector<Edge>>& matchings) {
    std::vector<CallResult> all;
    for (const auto& m : matchings) {
      std::vector<CallResult> r = calls(m);
      all.insert(all.end(), r.begin(), r.end());
    }
    return all;
  }

  // Stores a message in node i's room as the host BBS does while the networker runs: straight into
  // the open message base, with no table file (the networker holds it).
  Posted host_store(int i, const std::string& author, const std::string& text) {
    const NetNodeInfo& n = node(i);
    HostFiles saved = default_host().files;
    default_host().files = HostFiles{};
    default_host().msgs.fd = open_with_retries(n.dir + "/" + kMsgFile, OpenMode::update);
    default_host().mail.fd = open_with_retries(n.dir + "/" + kMailFile, OpenMode::update);
    default_host().files.room = open_with_retries(n.dir + "/" + kRoomFile, OpenMode::update);
    default_host().files.log = open_with_retries(n.dir + "/" + kLogFile, OpenMode::update);
    int number = room_number(n.dir);
    default_host().roomtab.assign(static_cast<size_t>(number) + 1, RoomTabEntry{});
    msgbase_reset(default_host());
    hdr_reload(default_host());
    read_room(default_host(), number);
    clear_message(default_host().msgbuf);
    copy_cstr(default_host().msgbuf.author, sizeof default_host().msgbuf.author, author.c_str());
    copy_cstr(default_host().msgbuf.text, sizeof default_host().msgbuf.text, text.c_str());
    copy_cstr(default_host().msgbuf.room, sizeof default_host().msgbuf.room, room_.c_str());
    copy_cstr(default_host().msgbuf.orig_id, sizeof default_host().msgbuf.orig_id, n.id.c_str());
    DateTime t = now();
    default_host().msgbuf.date = today();
    default_host().msgbuf.time = time_code(t.hour, t.minute, t.second);
    bool stored = msg_store(default_host(), cur_file(default_host()), default_host().msgbuf) && msg_link(default_host(), cur_file(default_host()), default_host().msgbuf, nullptr, -1);
    Posted p{i, n.id, default_host().msgs.hdr.newest_msg(), author, text};
    host_files_close(default_host());
    default_host().files = saved;
    if (!stored) throw std::runtime_error(n.name + ": the host's store failed");
    posted_.push_back(p);
    return p;
  }

  // What is wrong with node i's room against every message posted so far: each must be there
  // exactly once, with its origin, source number, author and text; nothing else may be there.
  std::vector<std::string> room_problems(int i) const {
    std::vector<std::string> problems;
    std::map<std::pair<std::string, uint32_t>, std::vector<RoomMessage>> seen;
    for (const RoomMessage& m : list_room(node(i).dir, room_)) seen[{m.origin, m.source}].push_back(m);
    std::string where = node(i).name + ": ";
    for (const Posted& p : posted_) {
      auto it = seen.find({p.origin, p.source});
      std::string what = "message " + std::to_string(p.source) + " of " + p.origin;
      if (it == seen.end()) {
        problems.push_back(where + what + " is missing");
        continue;
      }
      if (it->second.size() != 1) {
        problems.push_back(where + what + " is there " + std::to_string(it->second.size()) +
                           " times");
      }
      const RoomMessage& m = it->second.front();
      if (m.text != p.text || m.author != p.author) {
        problems.push_back(where + what + " reads \"" + m.author + ": " + m.text + "\"");
      }
      seen.erase(it);
    }
    for (const auto& [key, list] : seen) {
      problems.push_back(where + "message " + std::to_string(key.second) + " of " + key.first +
                         " was never posted");
    }
    return problems;
  }

  std::vector<std::string> all_problems() const {
    std::vector<std::string> out;
    for (int i = 0; i < size(); ++i) {
      for (auto& p : room_problems(i)) out.push_back(p);
      std::string check;
      std::vector<std::string> argv{test::bin("kvnhost"), "-C", node(i).dir, "check"};
      if (test::run_capture(argv, ".", check) != 0) out.push_back(node(i).name + ": " + check);
    }
    return out;
  }

  // A ring of n nodes (n even, at least 4) with the chords i to i + n/2, as three perfect
  // matchings: the even ring links, the odd ring links, the chords. In one round of them a message
  // reaches every node of a ring of six or eight, and meets copies of itself on the cycles.
  static std::vector<std::vector<Edge>> ring_with_chords(int n) {
    std::vector<std::vector<Edge>> m(3);
    for (int i = 0; i < n; i += 2) m[0].emplace_back(i, i + 1);
    for (int i = 1; i < n; i += 2) m[1].emplace_back(i, (i + 1) % n);
    for (int i = 0; i < n / 2; ++i) m[2].emplace_back(i, i + n / 2);
    return m;
  }

 private:
  // The number of the room named room_ in a host's krvnroom.sys.
  int room_number(const std::string& dir) const {
    std::vector<unsigned char> b = test::read_bytes(dir + "/" + kRoomFile);
    for (size_t n = 0; (n + 1) * RoomRecord::kSize <= b.size(); ++n) {
      RoomRecord r;
      std::memcpy(r.data(), &b[n * RoomRecord::kSize], RoomRecord::kSize);
      if ((r.flags() & kRoomInUse) && r.name() == room_) return static_cast<int>(n);
    }
    throw std::runtime_error("no room " + room_ + " in " + dir);
  }

  void add_entry(int a, int b) {
    kvnhost({"-C", node(a).dir, "node", "add", node(b).id, node(b).name, "--dial",
             "ATDT127.0.0.1:" + std::to_string(node(b).port), "--no-callout"});
    kvnhost({"-C", node(a).dir, "share", room_, node(b).id});
  }

  void set_callable(int a, int b, bool on) {
    if (on) {
      kvnhost({"-C", node(a).dir, "node", "set", node(b).id, "--poll", "--clear-no-callout"});
    } else {
      kvnhost({"-C", node(a).dir, "node", "set", node(b).id, "--clear-poll", "--no-callout"});
    }
  }

  void finish_call(CallResult& r, pid_t caller, pid_t callee) {
    int caller_status = wait_exit(caller, 240);
    bool callee_done = wait_for_text(r.callee_out, " Done", 60);
    kill(callee, SIGTERM);
    int callee_status = wait_exit(callee, 60);
    set_callable(r.caller, r.callee, false);
    std::string out = test::read_file(r.caller_out);
    bool ran = out.find("Calling " + node(r.callee).name) != std::string::npos &&
               out.find(" Done") != std::string::npos && callee_done;
    if (r.problem.empty() && (caller_status != 0 || callee_status != 0)) {
      r.problem = "exit statuses " + std::to_string(caller_status) + " and " +
                  std::to_string(callee_status);
    }
    if (r.problem.empty() && !ran) r.problem = "the call did not run to its end";
    r.ok = r.problem.empty();
    if (!r.ok) {
      r.problem = node(r.caller).name + " calling " + node(r.callee).name + ": " + r.problem +
                  "\n--- caller\n" + out + "--- callee\n" + test::read_file(r.callee_out);
    }
  }

  std::string root_, room_;
  std::vector<NetNodeInfo> nodes_;
  std::vector<Posted> posted_;
  int call_count_ = 0;
};

}  // namespace kvn::e2e
