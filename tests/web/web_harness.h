// What the tests of kvnhost serve share: a host directory with hostile names, a route and a node
// only heard of; the server started as the sysop starts it; a snapshot of a host directory to
// prove nothing changed; and a reader of Prometheus's text format that enforces its rules.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/records.h"
#include "common/timekeeping.h"
#include "rooms/vortex.h"
#include "support/test_support.h"

namespace kvn::web {

using test::bin;
using test::read_file;

// A node name, a room name and a caller's name in the net log that are markup; each fits its
// field (19, 19 and 63 characters).
constexpr const char* kHostileNode = "<b id=pwn>x</b>";
constexpr const char* kHostileRoom = "<img src=x id=r>";
constexpr const char* kHostileCaller = "<img src=x onerror=alert(1)>";

inline void kvnhost(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> argv{bin("kvnhost")};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  ASSERT_EQ(0, test::run_capture(argv, cwd, out)) << out;
}

// Alpha, with Bravo (who may call it: --no-callout here, passwords as WholeCall's), the hostile
// node sharing the hostile room with one new message in it and calling under a hostile name,
// mail for Bravo, Delta reached through Bravo, and Echo known only from the duplicate table.
// Map: 5 nodes, 3 links.
inline void make_alpha(const std::string& alpha, const std::string& cwd) {
  kvnhost({"init", alpha, "--id", "1-555-0100", "--name", "Alpha"}, cwd);
  kvnhost({"-C", alpha, "node", "add", "1-555-0200", "Bravo", "--expect-pw", "bravo-secret",
           "--send-pw", "alpha-secret", "--no-callout"},
          cwd);
  kvnhost({"-C", alpha, "node", "add", "1-555-0666", kHostileNode, "--hold", "--no-callout"}, cwd);
  kvnhost({"-C", alpha, "room", "add", kHostileRoom}, cwd);
  kvnhost({"-C", alpha, "share", kHostileRoom, "1-555-0666"}, cwd);
  kvnhost({"-C", alpha, "post", kHostileRoom, "--from", "Sam", "<script>alert(2)</script>"}, cwd);
  kvnhost({"-C", alpha, "user", "add", "Ann"}, cwd);
  kvnhost({"-C", alpha, "route", "add", "1-555-0900", "1-555-0200"}, cwd);
  kvnhost({"-C", alpha, "mail", "--from", "Ann", "--to", "Bob@1-555-0200", "Hello Bob"}, cwd);
  VortexEntry e;
  e.set_orig_id("15550777");
  e.set_gen(1);
  e.set_date(1);
  e.set_time(0);
  std::string vtx = read_file(alpha + "/krvnvtx.sys");
  vtx.append(reinterpret_cast<const char*>(e.data()), VortexEntry::kSize);
  test::write_file(alpha + "/krvnvtx.sys", vtx);
  // A caller that named itself in markup, in the first slot of the net log.
  NetLogRecord r;
  r.set_type(29);
  r.set_date(day_number(126, 12, 23));
  r.set_time(time_code(23, 59, 0));
  r.set_text(std::string(kHostileCaller) + " (1-555-0666)");
  std::string log = read_file(alpha + "/net/netlog.sys");
  log[0] = 1;
  log.replace(2, NetLogRecord::kSize, reinterpret_cast<const char*>(r.data()), NetLogRecord::kSize);
  test::write_file(alpha + "/net/netlog.sys", log);
}
constexpr int kAlphaMapNodes = 5;
constexpr int kAlphaMapLinks = 3;

// `kvnhost -C host serve --listen 127.0.0.1:0 [extra]` in a process group of its own; the port
// it reports.
struct Server {
  pid_t pid = -1;
  int port = 0;
  std::string out;  // its stdout and stderr

  bool start(const std::string& host, const std::string& out_file,
             const std::vector<std::string>& extra = {}) {
    out = out_file;
    std::vector<std::string> args{bin("kvnhost"), "-C", host, "serve", "--listen", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      int fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      std::string text = read_file(out_file);
      size_t at = text.find("http://127.0.0.1:");
      if (at != std::string::npos) {
        port = std::stoi(text.substr(at + 17));
        return true;
      }
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return false;
      }
      usleep(25000);
    }
    return false;
  }
  // SIGTERM, as systemd stops it; its exit status (-1 when it had to be killed).
  int stop() {
    if (pid <= 0) return -1;
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(25000);
    }
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
    return -1;
  }
  ~Server() { stop(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// Every file under a directory with its bytes and time of last change.
inline std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st;
    if (lstat(e.path().c_str(), &st) != 0) continue;
    std::string key = e.path().string();
    if (S_ISREG(st.st_mode)) {
      files[key] = read_file(key) + "|" + std::to_string(st.st_mtim.tv_sec) + "." +
                   std::to_string(st.st_mtim.tv_nsec);
    } else {
      files[key] = "(dir or other) " + std::to_string(st.st_mode);
    }
  }
  return files;
}

// Prometheus's text format 0.0.4, by its rules: HELP and TYPE at most once per family and TYPE
// before its samples, a family's samples together, metric and label names of the allowed
// characters, label values with only \\ \" \n escapes, values as Go floats (+Inf, -Inf, NaN),
// a counter's samples named ..._total and never negative, no series twice. Returns the samples
// by "name{labels}" (labels as written); a broken rule is a test failure naming the line.
inline std::map<std::string, double> parse_prometheus(const std::string& text) {
  std::map<std::string, double> samples;
  std::map<std::string, std::string> types;
  std::set<std::string> helped, finished;
  std::string current;  // the family whose samples came last
  // Metric names [a-zA-Z_:][a-zA-Z0-9_:]*, label names the same without ':'. Checked by hand:
  // std::regex draws false maybe-uninitialized warnings from g++ 12 in the sanitizer build.
  auto is_name = [](const std::string& s, bool colon) {
    if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
    for (char c : s) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && !(colon && c == ':')) {
        return false;
      }
    }
    return true;
  };
  auto family_of = [&](const std::string& name) {
    for (const char* suffix : {"_total", "_bucket", "_sum", "_count"}) {
      std::string s = suffix;
      if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
        std::string base = name.substr(0, name.size() - s.size());
        if (types.count(base)) return base;
      }
    }
    return name;
  };
  std::istringstream in(text);
  std::string line;
  int n = 0;
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "the last line has no line feed";
  while (std::getline(in, line)) {
    ++n;
    std::string where = "line " + std::to_string(n) + ": " + line;
    if (line.empty()) continue;
    if (line[0] == '#') {
      std::istringstream words(line.substr(1));
      std::string kind, name;
      words >> kind >> name;
      if (kind != "HELP" && kind != "TYPE") continue;  // a plain comment
      EXPECT_TRUE(is_name(name, true)) << where;
      if (kind == "HELP") {
        EXPECT_TRUE(helped.insert(name).second) << "HELP twice, " << where;
      } else {
        std::string type;
        words >> type;
        EXPECT_TRUE(type == "counter" || type == "gauge" || type == "histogram" ||
                    type == "summary" || type == "untyped")
            << where;
        EXPECT_FALSE(types.count(name)) << "TYPE twice, " << where;
        EXPECT_FALSE(finished.count(name) || current == name) << "TYPE after samples, " << where;
        types[name] = type;
      }
      continue;
    }
    size_t i = 0;
    while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
    std::string name = line.substr(0, i);
    EXPECT_TRUE(is_name(name, true)) << where;
    std::string labels;
    std::set<std::string> label_names;
    if (i < line.size() && line[i] == '{') {
      size_t start = ++i;
      while (i < line.size() && line[i] != '}') {
        size_t eq = line.find('=', i);
        if (eq == std::string::npos) break;
        std::string label = line.substr(i, eq - i);
        EXPECT_TRUE(is_name(label, false)) << where;
        EXPECT_TRUE(label_names.insert(label).second) << "label twice, " << where;
        i = eq + 1;
        EXPECT_EQ(line[i], '"') << where;
        ++i;
        while (i < line.size() && line[i] != '"') {
          if (line[i] == '\\') {
            ++i;
            EXPECT_TRUE(line[i] == '\\' || line[i] == '"' || line[i] == 'n') << "escape, " << where;
          }
          ++i;
        }
        ++i;  // the closing quote
        if (i < line.size() && line[i] == ',') ++i;
      }
      EXPECT_LT(i, line.size()) << "no closing brace, " << where;
      labels = line.substr(start, i - start);
      ++i;
    }
    EXPECT_TRUE(i < line.size() && line[i] == ' ') << where;
    std::istringstream rest(line.substr(i + 1));
    std::string value, stamp, more;
    rest >> value >> stamp >> more;
    EXPECT_TRUE(more.empty()) << where;
    double v = 0;
    if (value == "+Inf") {
      v = INFINITY;
    } else if (value == "-Inf") {
      v = -INFINITY;
    } else if (value == "NaN") {
      v = NAN;
    } else {
      size_t used = 0;
      try {
        v = std::stod(value, &used);
      } catch (...) {
      }
      EXPECT_TRUE(!value.empty() && used == value.size()) << "value, " << where;
    }
    std::string family = family_of(name);
    if (family != current) {
      EXPECT_FALSE(finished.count(family)) << "family's samples not together, " << where;
      if (!current.empty()) finished.insert(current);
      current = family;
    }
    // A counter only counts: it ends in _total and never goes below zero.
    if (types.count(family) && types[family] == "counter") {
      EXPECT_TRUE(name.size() > 6 && name.compare(name.size() - 6, 6, "_total") == 0) << "counter name, " << where;
      EXPECT_TRUE(v >= 0) << "counter value, " << where;
    }
        std::string key = name + "{" + labels + "}";
    EXPECT_FALSE(samples.count(key)) << "series twice, " << where;
    samples[key] = v;
  }
  return samples;
}

}  // namespace kvn::web
