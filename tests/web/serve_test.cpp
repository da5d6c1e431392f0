// kvnhost serve over HTTP: the JSON and the metrics read back by their formats' rules, the token,
// what it refuses to serve, and a host directory left exactly as it was.
#include <openssl/evp.h>

#include <cctype>

#include "common/callstate.h"
#include "e2e/whole_call.h"
#include "web/web_harness.h"

namespace kvn::web {
namespace {

using nlohmann::json;

class Serve : public ::testing::Test {
 protected:
  void SetUp() override {
    alpha = dir.file("alpha");
    make_alpha(alpha, dir.path());
  }
  test::ScratchDir dir;
  std::string alpha;
};

std::string base64(const std::string& in) {
  std::vector<unsigned char> out(4 * ((in.size() + 2) / 3) + 1);
  int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  return std::string(out.begin(), out.begin() + n);
}

// "2026-12-24 14:05:09": digits where the pattern has 9, the rest as written.
bool is_local_time(const std::string& text) {
  const std::string pattern = "9999-99-99 99:99:99";
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (pattern[i] == '9' ? !digit : text[i] != pattern[i]) return false;
  }
  return true;
}

const json* neighbour(const json& status, const std::string& id) {
  for (const auto& n : status["neighbours"]) {
    if (n["id"] == id) return &n;
  }
  return nullptr;
}

TEST_F(Serve, StatusJsonAndMetricsSayWhatWaitsAndWhoIsKnown) {
  Server server;
  ASSERT_TRUE(server.start(alpha, dir.file("serve.out"))) << read_file(dir.file("serve.out"));
  httplib::Client http("127.0.0.1", server.port);
  auto res = http.Get("/api/status");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  json s = json::parse(res->body);
  EXPECT_EQ(s["node"]["id"], "1-555-0100");
  EXPECT_EQ(s["node"]["name"], "Alpha");
  EXPECT_EQ(s["networker"]["running"], false);
  EXPECT_EQ(s["networker"]["activity"], "not running");
  EXPECT_EQ(s["networker"]["lines"], nlohmann::json::array());
  ASSERT_EQ(s["neighbours"].size(), 2u) << s.dump(1);

  const json* bravo = neighbour(s, "1-555-0200");
  ASSERT_TRUE(bravo);
  EXPECT_EQ((*bravo)["flags"], "mail-waiting,no-callout");
  EXPECT_EQ((*bravo)["last_call_day"], nullptr);
  EXPECT_EQ((*bravo)["stale"], true);
  ASSERT_EQ((*bravo)["waiting"].size(), 1u);
  EXPECT_EQ((*bravo)["waiting"][0]["kind"], "mail");
  EXPECT_EQ((*bravo)["waiting"][0]["count"], 1);
  EXPECT_EQ((*bravo)["waiting"][0]["file"], "0.ml");
  EXPECT_TRUE(is_local_time((*bravo)["waiting"][0]["since"].get<std::string>()));

  const json* hostile = neighbour(s, "1-555-0666");
  ASSERT_TRUE(hostile);
  EXPECT_EQ((*hostile)["name"], kHostileNode);
  ASSERT_EQ((*hostile)["rooms"].size(), 1u);
  EXPECT_EQ((*hostile)["rooms"][0]["room"], kHostileRoom);
  EXPECT_EQ((*hostile)["rooms"][0]["to_send"], 1);
  EXPECT_EQ((*hostile)["waiting"][0]["kind"], "room");
  ASSERT_EQ((*hostile)["calls"].size(), 1u);
  EXPECT_EQ((*hostile)["calls"][0]["direction"], "in");
  EXPECT_EQ((*hostile)["calls"][0]["outcome"], "failed");
  EXPECT_EQ((*hostile)["calls"][0]["when"], "2026-12-23 23:59:00");

  EXPECT_EQ(s["routes"], json::parse(R"([{"dest":"15550900","hop":"15550200"}])"));
  EXPECT_EQ(s["heard_of"], json::parse(R"(["15550777"])"));
  std::set<std::string> keys;
  for (const auto& n : s["map"]["nodes"]) keys.insert(n["key"].get<std::string>() + ":" + n["kind"].get<std::string>());
  EXPECT_EQ(keys, (std::set<std::string>{"15550100:self", "15550200:neighbour", "15550666:neighbour",
                                        "15550900:routed", "15550777:heard"}));
  std::set<std::string> links;
  for (const auto& l : s["map"]["links"]) links.insert(l["from"].get<std::string>() + ">" + l["to"].get<std::string>());
  EXPECT_EQ(links, (std::set<std::string>{"15550100>15550200", "15550100>15550666", "15550200>15550900"}));
  EXPECT_EQ(s["map"]["nodes"].size(), static_cast<size_t>(kAlphaMapNodes));
  EXPECT_EQ(s["map"]["links"].size(), static_cast<size_t>(kAlphaMapLinks));

  res = http.Get("/metrics");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type").rfind("text/plain; version=0.0.4", 0), 0u);
  std::map<std::string, double> m = parse_prometheus(res->body);
  EXPECT_EQ(m["kvn_networker_running{}"], 0);
  EXPECT_EQ(m["kvn_waiting{node=\"1-555-0200\",kind=\"mail\"}"], 1);
  EXPECT_EQ(m["kvn_waiting{node=\"1-555-0666\",kind=\"room\"}"], 1);
  EXPECT_TRUE(m.count("kvn_waiting_oldest_seconds{node=\"1-555-0200\",kind=\"mail\"}"));
  EXPECT_TRUE(std::isinf(m["kvn_neighbour_seconds_since_good_call{node=\"1-555-0200\",name=\"Bravo\"}"]));
  EXPECT_EQ(m["kvn_calls{outcome=\"ok\"}"], 0);
  // No call yet: every neighbour's totals are there, at zero.
  for (const char* id : {"1-555-0200", "1-555-0666"}) {
    std::string node = std::string("node=\"") + id + "\",";
    EXPECT_EQ(m.count("kvn_bytes_total{" + node + "direction=\"sent\"}"), 1u) << id;
    EXPECT_EQ(m["kvn_messages_total{" + node + "kind=\"room\",direction=\"received\"}"], 0) << id;
  }
}

// The log feed numbers records as they appear: a page asking after its last number gets only
// the new ones, newest first.
TEST_F(Serve, LogFeedGivesOnlyTheNewRecords) {
  Server server;
  ASSERT_TRUE(server.start(alpha, dir.file("serve.out")));
  httplib::Client http("127.0.0.1", server.port);
  auto res = http.Get("/api/log?after=0");
  ASSERT_TRUE(res);
  json first = json::parse(res->body);
  ASSERT_EQ(first["events"].size(), 1u) << first.dump(1);
  EXPECT_EQ(first["events"][0]["text"], std::string("Call from ") + kHostileCaller + " (1-555-0666)");
  // Two records as the networker writes them: the slot, then the index.
  std::vector<unsigned char> log = test::read_bytes(alpha + "/net/netlog.sys");
  for (int k = 0; k < 2; ++k) {
    NetLogRecord r;
    r.set_type(k == 0 ? 3 : 5);
    r.set_date(day_number(126, 12, 24));
    r.set_time(time_code(14, 5, 9));
    r.set_text(k == 0 ? "Bravo" : "");
    std::copy(r.data(), r.data() + NetLogRecord::kSize, log.begin() + 2 + (k + 1) * NetLogRecord::kSize);
  }
  log[0] = 3;
  test::write_file(alpha + "/net/netlog.sys", std::string(log.begin(), log.end()));
  res = http.Get(("/api/log?after=" + std::to_string(first["last"].get<uint64_t>())).c_str());
  ASSERT_TRUE(res);
  json next = json::parse(res->body);
  ASSERT_EQ(next["events"].size(), 2u) << next.dump(1);
  EXPECT_EQ(next["events"][0]["text"], "No carrier");
  EXPECT_EQ(next["events"][1]["text"], "Calling Bravo");
  EXPECT_EQ(next["events"][1]["when"], "2026-12-24 14:05:09");
  res = http.Get(("/api/log?after=" + std::to_string(next["last"].get<uint64_t>())).c_str());
  EXPECT_TRUE(json::parse(res->body)["events"].empty());
  json s = json::parse(http.Get("/api/status")->body);
  const json* bravo = neighbour(s, "1-555-0200");
  ASSERT_TRUE(bravo && (*bravo)["calls"].size() == 1u) << s.dump(1);
  EXPECT_EQ((*bravo)["calls"][0]["outcome"], "failed");
  EXPECT_EQ((*bravo)["calls"][0]["reason"], "No carrier");
  EXPECT_EQ((*bravo)["calls"][0]["direction"], "out");
}

TEST_F(Serve, TokenIsRequiredForEverything) {
  std::string token = "s3cret-token-for-the-test";
  test::write_file(dir.file("token"), token + "\n");
  Server server;
  ASSERT_TRUE(server.start(alpha, dir.file("serve.out"), {"--token", dir.file("token")}));
  httplib::Client http("127.0.0.1", server.port);
  struct Case {
    const char* what;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"none", {}, 401},
      {"wrong", {{"Authorization", "Bearer s3cret-token-for-the-tesT"}}, 401},
      {"prefix", {{"Authorization", "Bearer s3cret"}}, 401},
      {"longer", {{"Authorization", "Bearer " + token + "x"}}, 401},
      {"right", {{"Authorization", "Bearer " + token}}, 200},
      {"basic", {{"Authorization", "Basic " + base64("sysop:" + token)}}, 200},
      {"basic wrong", {{"Authorization", "Basic " + base64("sysop:nope")}}, 401},
  };
  for (const Case& c : cases) {
    for (const char* path : {"/", "/page.js", "/api/status", "/api/log", "/metrics", "/nothing"}) {
      auto res = http.Get(path, c.headers);
      ASSERT_TRUE(res) << c.what << " " << path;
      int want = c.status == 200 && std::string(path) == "/nothing" ? 404 : c.status;
      EXPECT_EQ(res->status, want) << c.what << " " << path;
      if (want == 401) {
        EXPECT_EQ(res->get_header_value("WWW-Authenticate").rfind("Basic ", 0), 0u);
        EXPECT_EQ(res->body.find("Alpha"), std::string::npos);
      }
    }
  }
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(read_file(dir.file("serve.out")).find(token), std::string::npos);
}

// Only the page and the views are served: no path reaches a file, no method writes, and a Host
// that is no loopback name (a rebound web name) is refused.
TEST_F(Serve, ServesNothingElseAndChangesNothing) {
  std::map<std::string, std::string> before = snapshot(alpha);
  Server server;
  ASSERT_TRUE(server.start(alpha, dir.file("serve.out")));
  httplib::Client http("127.0.0.1", server.port);
  for (const char* path : {"/krvntabl.sys", "/net/netlog.sys", "/../alpha/krvnnet.sys",
                           "/%2e%2e/krvnmsg.sys", "/page.js/../krvnroom.sys", "/api/status/../../krvnvtx.sys",
                           "/./krvnlog.sys", "/etc/passwd", "//etc/passwd", "/index.html"}) {
    auto res = http.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_TRUE(res->status == 404 || res->status == 400) << path << " " << res->status;
    EXPECT_LT(res->body.size(), 64u) << path;
  }
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH"}) {
    httplib::Request req;
    req.method = method;
    req.path = "/api/status";
    req.body = "{}";
    auto res = http.send(req);
    ASSERT_TRUE(res) << method;
    EXPECT_EQ(res->status, 405) << method;
  }
  auto rebound = http.Get("/api/status", {{"Host", "attacker.example:8025"}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
  EXPECT_EQ(http.Get("/api/status", {{"Host", "localhost:9000"}})->status, 200);
  auto page = http.Get("/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(http.Get("/api/status")->status, 200);
    EXPECT_EQ(http.Get("/metrics")->status, 200);
    EXPECT_EQ(http.Get("/api/log?after=0")->status, 200);
  }
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(snapshot(alpha), before);
}

// What calls moved: a letter and a room message each way, counted by each networker per
// neighbour, shown in the JSON and as counters; a second call (both networkers run anew) adds to
// the totals.
class ServeAfterCalls : public e2e::WholeCall {};

TEST_F(ServeAfterCalls, TotalsOfWhatTheCallsMovedAddUp) {
  add_nodes({}, {});
  kvnhost({"-C", alpha_, "user", "add", "Ann"});
  kvnhost({"-C", bravo_, "user", "add", "Bob"});
  for (const auto& [host, peer] : {std::pair{alpha_, "1-555-0200"}, std::pair{bravo_, "1-555-0100"}}) {
    kvnhost({"-C", host, "room", "add", "Chat"});
    kvnhost({"-C", host, "share", "Chat", peer});
  }
  kvnhost({"-C", alpha_, "mail", "--from", "Ann", "--to", "Bob@1-555-0200", "For Bob."});
  kvnhost({"-C", bravo_, "mail", "--from", "Bob", "--to", "Ann@1-555-0100", "For Ann."});
  kvnhost({"-C", alpha_, "post", "Chat", "--from", "Ann", "Alpha's news"});
  kvnhost({"-C", bravo_, "post", "Chat", "--from", "Bob", "Bravo's news"});
  run_call();

  Server server;
  ASSERT_TRUE(server.start(alpha_, scratch_.file("serve.out"))) << read_file(scratch_.file("serve.out"));
  httplib::Client http("127.0.0.1", server.port);
  json s = json::parse(http.Get("/api/status")->body);
  const json* bravo = neighbour(s, "1-555-0200");
  ASSERT_TRUE(bravo) << s.dump(1);
  const json& moved = (*bravo)["moved"];
  EXPECT_EQ(moved["letters"], json::parse(R"({"sent":1,"received":1})")) << moved.dump();
  EXPECT_EQ(moved["room_messages"], json::parse(R"({"sent":1,"received":1})")) << moved.dump();
  EXPECT_GT(moved["bytes"]["sent"].get<uint64_t>(), 0u);
  EXPECT_GT(moved["bytes"]["received"].get<uint64_t>(), 0u);
  std::map<std::string, double> m = parse_prometheus(http.Get("/metrics")->body);
  const std::string node = "node=\"1-555-0200\",";
  EXPECT_EQ(m["kvn_bytes_total{" + node + "direction=\"sent\"}"], moved["bytes"]["sent"].get<double>());
  EXPECT_EQ(m["kvn_bytes_total{" + node + "direction=\"received\"}"], moved["bytes"]["received"].get<double>());
  for (const char* kind : {"letter", "room"}) {
    for (const char* direction : {"sent", "received"}) {
      EXPECT_EQ(m["kvn_messages_total{" + node + "kind=\"" + kind + "\",direction=\"" + direction + "\"}"], 1)
          << kind << " " << direction;
    }
  }
  // The other side counted the same call from its end.
  CallState b = read_call_state(bravo_ + "/net/" + kCallStateFile);
  ASSERT_EQ(b.totals.size(), 1u) << format_call_state(b);
  EXPECT_EQ(b.totals[0].id, "1-555-0100");
  EXPECT_EQ(b.totals[0].letters_sent, 1u);
  EXPECT_EQ(b.totals[0].letters_received, 1u);
  EXPECT_EQ(b.totals[0].room_sent, 1u);
  EXPECT_EQ(b.totals[0].room_received, 1u);
  EXPECT_GT(b.totals[0].bytes_sent, 0u);
  EXPECT_GT(b.totals[0].bytes_received, 0u);
  uint64_t bytes_before = moved["bytes"]["received"].get<uint64_t>();

  // Two more room messages from Bravo: the totals go on from where they were.
  kvnhost({"-C", bravo_, "post", "Chat", "--from", "Bob", "More news"});
  kvnhost({"-C", bravo_, "post", "Chat", "--from", "Bob", "And more"});
  run_call();
  s = json::parse(http.Get("/api/status")->body);
  bravo = neighbour(s, "1-555-0200");
  ASSERT_TRUE(bravo);
  EXPECT_EQ((*bravo)["moved"]["room_messages"], json::parse(R"({"sent":1,"received":3})"))
      << (*bravo)["moved"].dump();
  EXPECT_EQ((*bravo)["moved"]["letters"], json::parse(R"({"sent":1,"received":1})"));
  EXPECT_GT((*bravo)["moved"]["bytes"]["received"].get<uint64_t>(), bytes_before);
  EXPECT_EQ(server.stop(), 0);
}

TEST_F(Serve, RefusesWhatItCannotServe) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"-C", dir.file("nothing"), "serve"}, "is not a host directory"},
      {{"-C", alpha, "serve", "--listen", "127.0.0.1"}, "ADDR:PORT"},
      {{"-C", alpha, "serve", "--listen", "127.0.0.1:99999"}, "not a port"},
      {{"-C", alpha, "serve", "--token", dir.file("missing")}, "cannot read the token file"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{bin("kvnhost")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string out;
    EXPECT_NE(test::run_capture(argv, dir.path(), out), 0) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace kvn::web
