// A small WebDriver client over chromedriver's HTTP API, for the browser test of the status page:
// Debian's chromium, headless, in a new empty profile, everything it starts in one process group
// that the test ends.
#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/test_support.h"

namespace kvn::web {

// A program named by the setting `env`, else the first of `names` on PATH; "" when none.
inline std::string find_program(const char* env, std::initializer_list<const char*> names) {
  if (const char* set = getenv(env); set && *set) return access(set, X_OK) == 0 ? set : "";
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (const char* name : names) {
    size_t from = 0;
    while (from <= dirs.size()) {
      size_t to = dirs.find(':', from);
      if (to == std::string::npos) to = dirs.size();
      std::string candidate = dirs.substr(from, to - from) + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
      from = to + 1;
    }
  }
  return "";
}

class Browser {
 public:
  ~Browser() { stop(); }

  // "" when the browser runs, else why not (for the test's skip).
  std::string start(const std::string& profile_dir, const std::string& log_file) {
    std::string chromium = find_program("KVN_CHROMIUM", {"chromium", "chromium-browser"});
    std::string driver = find_program("KVN_CHROMEDRIVER", {"chromedriver"});
    if (chromium.empty()) return "no chromium on PATH (apt-get install chromium, or set KVN_CHROMIUM)";
    if (driver.empty()) {
      return "no chromedriver on PATH (apt-get install chromium-driver, or set KVN_CHROMEDRIVER)";
    }
    port_ = test::free_tcp_port();
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      int fd = open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      std::string port = "--port=" + std::to_string(port_);
      execl(driver.c_str(), driver.c_str(), port.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    setpgid(pid_, pid_);
    http_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    http_->set_read_timeout(60, 0);
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
      auto res = http_->Get("/status");
      up = res && res->status == 200;
      if (!up) usleep(50000);
    }
    if (!up) return "chromedriver did not start: " + test::read_file(log_file);
    nlohmann::json args = {"--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                           "--disable-background-networking", "--disable-component-update",
                           "--disable-sync", "--window-size=1280,1000",
                           "--user-data-dir=" + profile_dir};
    // The sandbox cannot start as root; everyone else keeps it.
    if (geteuid() == 0) args.push_back("--no-sandbox");
    nlohmann::json caps = {
        {"capabilities",
         {{"alwaysMatch",
           {{"browserName", "chrome"},
            {"goog:chromeOptions", {{"binary", chromium}, {"args", args}}},
            {"goog:loggingPrefs", {{"browser", "ALL"}}}}}}}};
    auto res = http_->Post("/session", caps.dump(), "application/json");
    if (!res) return "chromedriver did not answer the new session";
    nlohmann::json body = nlohmann::json::parse(res->body, nullptr, false);
    if (res->status != 200 || !body.contains("value") || !body["value"].contains("sessionId")) {
      return "chromium did not start: " + res->body.substr(0, 400);
    }
    session_ = "/session/" + body["value"]["sessionId"].get<std::string>();
    return "";
  }

  void stop() {
    if (!session_.empty() && http_) http_->Delete(session_.c_str());
    session_.clear();
    if (pid_ > 0) {
      kill(-pid_, SIGTERM);
      for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) != pid_; ++i) usleep(20000);
      kill(-pid_, SIGKILL);  // the browser it started, should any be left
      waitpid(pid_, nullptr, WNOHANG);
      pid_ = -1;
    }
  }

  nlohmann::json command(const std::string& method, const std::string& path, const nlohmann::json& body = {}) {
    std::string url = session_ + path;
    httplib::Result res = method == "GET" ? http_->Get(url.c_str())
                                          : http_->Post(url.c_str(), body.is_null() ? "{}" : body.dump(),
                                                        "application/json");
    if (!res) return nlohmann::json{{"error", "no answer from chromedriver"}};
    nlohmann::json j = nlohmann::json::parse(res->body, nullptr, false);
    return j.contains("value") ? j["value"] : j;
  }
  void go(const std::string& url) { command("POST", "/url", {{"url", url}}); }
  // Runs `script` (a function body) in the page; its return value.
  nlohmann::json run(const std::string& script) {
    return command("POST", "/execute/sync", {{"script", script}, {"args", nlohmann::json::array()}});
  }
  // The console and page errors since the last call.
  nlohmann::json console() { return command("POST", "/se/log", {{"type", "browser"}}); }
  // Polls `script` until it returns true.
  bool wait_for(const std::string& script, int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
      if (run(script) == true) return true;
      usleep(100000);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::unique_ptr<httplib::Client> http_;
  std::string session_;
};

}  // namespace kvn::web
