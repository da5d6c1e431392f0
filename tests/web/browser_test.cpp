// The status page in a real browser (headless chromium through chromedriver): it loads without a
// console error, shows the host's nodes, shows hostile names as text, draws one shape per known
// node and one line per link, takes the events of a call between two networkers without a
// reload, and leaves the host directory as it was while it is open. Skips when no browser is
// installed.
#include "e2e/whole_call.h"
#include "web/web_harness.h"
#include "web/webdriver.h"

namespace kvn::web {
namespace {

using nlohmann::json;

// Console entries that are errors (chromedriver's SEVERE: script errors, failed loads, CSP).
std::string errors_in(const json& entries) {
  std::string out;
  if (!entries.is_array()) return "no console log: " + entries.dump();
  for (const auto& e : entries) {
    if (e.value("level", "") == "SEVERE") out += e.value("message", "") + "\n";
  }
  return out;
}

class BrowserPage : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = browser.start(dir.file("profile"), dir.file("chromedriver.log"));
    if (!why.empty()) GTEST_SKIP() << "no browser for the page test: " << why;
    alpha = dir.file("alpha");
    bravo = dir.file("bravo");
    port_a = test::free_tcp_port();
    port_b = test::free_tcp_port();
    make_alpha(alpha, dir.path());
    kvnhost({"init", bravo, "--id", "1-555-0200", "--name", "Bravo"}, dir.path());
    kvnhost({"-C", bravo, "node", "add", "1-555-0100", "Alpha", "--dial",
             "ATDT127.0.0.1:" + std::to_string(port_a), "--send-pw", "bravo-secret", "--expect-pw",
             "alpha-secret", "--poll"},
            dir.path());
  }
  void TearDown() override {
    if (alpha_pid > 0) {
      kill(alpha_pid, SIGKILL);
      waitpid(alpha_pid, nullptr, 0);
    }
  }
  int count(const std::string& selector) {
    json n = browser.run("return document.querySelectorAll(" + json(selector).dump() + ").length;");
    return n.is_number() ? n.get<int>() : -1;
  }
  // True once a row of the page's net log holds `text`.
  std::string log_row_with(const std::string& text) {
    return "return [...document.querySelectorAll('#log tbody tr td:last-child')].some("
           "(td) => td.textContent.startsWith(" + json(text).dump() + "));";
  }

  test::ScratchDir dir;
  Browser browser;
  std::string alpha, bravo;
  int port_a = 0, port_b = 0;
  pid_t alpha_pid = -1;
};

TEST_F(BrowserPage, ShowsTheNodeSafelyAndTheCallLive) {
  Server server;
  ASSERT_TRUE(server.start(alpha, dir.file("serve.out"))) << read_file(dir.file("serve.out"));
  std::map<std::string, std::string> before = snapshot(alpha);
  browser.go(server.url() + "/");
  ASSERT_TRUE(browser.wait_for("return document.querySelectorAll('#neighbours tbody tr').length == 2 &&"
                               " document.querySelectorAll('#map circle.node').length > 0;", 20))
      << browser.run("return document.body.innerText;").dump();

  EXPECT_EQ(browser.run("return document.getElementById('node-name').textContent;"), "Alpha");
  EXPECT_EQ(browser.run("return document.getElementById('node-id').textContent;"), "1-555-0100");
  EXPECT_EQ(browser.run("return [...document.querySelectorAll('#neighbours tbody tr')]"
                        ".map((tr) => tr.dataset.nodeId).sort();"),
            json::parse(R"(["1-555-0200", "1-555-0666"])"));
  // The hostile texts are there as characters, and made no element.
  EXPECT_EQ(browser.run("return document.querySelector('#neighbours').textContent.includes(" +
                        json(kHostileNode).dump() + ");"),
            true);
  EXPECT_EQ(browser.run("return document.querySelector('#neighbours').textContent.includes(" +
                        json(std::string(kHostileRoom) + ": 1 to send").dump() + ");"),
            true);
  EXPECT_EQ(browser.run("return [...document.querySelectorAll('#map text')].some("
                        "(t) => t.textContent == " + json(kHostileNode).dump() + ");"),
            true);
  EXPECT_EQ(browser.run("return document.querySelector('#log').textContent.includes(" +
                        json(std::string("Call from ") + kHostileCaller).dump() + ");"),
            true);
  EXPECT_EQ(count("img"), 0);
  EXPECT_EQ(count("#pwn"), 0);
  EXPECT_EQ(count("main b, main script"), 0);
  // The map: one shape per known node, one line per link.
  EXPECT_EQ(count("#map circle.node"), kAlphaMapNodes);
  EXPECT_EQ(count("#map line.link"), kAlphaMapLinks);
  EXPECT_EQ(count("#map circle.node.heard"), 1);
  EXPECT_EQ(count("#map circle.node.routed"), 1);
  EXPECT_EQ(count("#map line.link.route"), 1);

  // Open and polling for a few seconds, it changes nothing in the host directory.
  browser.run("window.kvnNotReloaded = true;");
  ASSERT_TRUE(browser.wait_for("return document.querySelector('#updated').textContent != 'never';", 10));
  sleep(3);
  EXPECT_EQ(snapshot(alpha), before) << "the open page changed the host directory";
  EXPECT_EQ(errors_in(browser.console()), "");

  // A call: Alpha waits, Bravo calls it; the open page takes the events as they come.
  alpha_pid = e2e::start_networker(alpha, port_a, "2", dir.file("alpha.out"));
  ASSERT_TRUE(browser.wait_for(log_row_with("Net start"), 20)) << read_file(dir.file("alpha.out"));
  ASSERT_TRUE(browser.wait_for("return document.getElementById('networker').textContent"
                               ".includes('waiting for calls');", 20));
  pid_t bravo_pid = e2e::start_networker(bravo, port_b, "callout", dir.file("bravo.out"));
  EXPECT_TRUE(browser.wait_for(log_row_with("Call from Bravo (1-555-0200)"), 60))
      << read_file(dir.file("alpha.out"));
  EXPECT_TRUE(browser.wait_for(log_row_with("Done"), 60)) << read_file(dir.file("alpha.out"));
  EXPECT_EQ(e2e::wait_exit(bravo_pid, 100), 0);
  // The neighbour's row shows the call that ended well, and the mail no longer waits.
  EXPECT_TRUE(browser.wait_for(
      "const tr = document.querySelector('#neighbours tr[data-node-id=\"1-555-0200\"]');"
      "return !!tr && tr.querySelector('.calls .ok') != null && !tr.textContent.includes('0.ml');",
      30))
      << browser.run("return document.querySelector('#neighbours').innerText;").dump();
  EXPECT_EQ(browser.run("return window.kvnNotReloaded === true;"), true) << "the page was reloaded";
  // Newest first: the call's Done above its Call from.
  EXPECT_EQ(browser.run("const rows = [...document.querySelectorAll('#log tbody tr td:last-child')]"
                        ".map((td) => td.textContent);"
                        "return rows.indexOf('Done') < rows.findIndex((t) => t.startsWith('Call from'));"),
            true);
  kill(alpha_pid, SIGTERM);
  EXPECT_EQ(e2e::wait_exit(alpha_pid, 30), 0);
  alpha_pid = -1;
  EXPECT_EQ(errors_in(browser.console()), "");
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace kvn::web
