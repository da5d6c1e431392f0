// kvnhost serve: a read-only web server over one host directory: the status page with the live
// net log and the network map, /api/status, /api/log and /metrics.
//
// It only reads (read_host_status, as kvnhost status does), so it runs beside a networker or
// without one. It serves the page compiled into the program and the views of the host's status,
// nothing else: no path of a request ever names a file. It listens on loopback unless told
// otherwise, and then also refuses requests whose Host is not a loopback name (a web page the
// sysop visits cannot reach it by rebinding a name of its own to 127.0.0.1). With --token every
// request must carry the token: `Authorization: Bearer TOKEN`, or HTTP basic authentication with
// the token as the password (what a browser can send).
#include <CLI/CLI.hpp>
#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tools/host_status.h"
#include "tools/hostkit/hostkit.h"
#include "tools/kvnhost.h"
#include "tools/web/web_status.h"
#include "web_assets.h"

namespace kvn {
namespace {

struct ServeArgs {
  std::string listen = "127.0.0.1:8025";
  std::string token_file;
  std::string net_dir;
};

struct Endpoint {
  std::string host;
  int port = 0;
};

Endpoint parse_listen(const std::string& text) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    throw HostKitError("--listen wants ADDR:PORT, not \"" + text + "\"");
  }
  Endpoint e;
  e.host = text.substr(0, colon);
  if (e.host.size() > 2 && e.host.front() == '[' && e.host.back() == ']') {
    e.host = e.host.substr(1, e.host.size() - 2);
  }
  std::string port = text.substr(colon + 1);
  if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
      std::stoi(port) > 65535) {
    throw HostKitError("--listen: \"" + port + "\" is not a port");
  }
  e.port = std::stoi(port);
  return e;
}

bool is_loopback_name(const std::string& host) {
  return host == "127.0.0.1" || host == "::1" || host == "localhost" ||
         host.rfind("127.", 0) == 0;
}

// The host part of a Host header: "name:port", "[::1]:port" or a bare name.
std::string host_of(const std::string& header) {
  if (!header.empty() && header[0] == '[') {
    size_t close = header.find(']');
    return close == std::string::npos ? header : header.substr(1, close - 1);
  }
  size_t colon = header.find(':');
  return colon == std::string::npos ? header : header.substr(0, colon);
}

std::string read_token(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (!read_whole_file(path, bytes)) throw HostKitError("cannot read the token file " + path);
  std::string token(bytes.begin(), bytes.end());
  while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.pop_back();
  if (token.empty()) throw HostKitError("the token file " + path + " is empty");
  return token;
}

// Equal texts, in a time that does not depend on where they differ or on their lengths: the
// digests are compared.
bool same_secret(const std::string& a, const std::string& b) {
  unsigned char da[EVP_MAX_MD_SIZE], db[EVP_MAX_MD_SIZE];
  unsigned int na = 0, nb = 0;
  EVP_Digest(a.data(), a.size(), da, &na, EVP_sha256(), nullptr);
  EVP_Digest(b.data(), b.size(), db, &nb, EVP_sha256(), nullptr);
  return na == nb && CRYPTO_memcmp(da, db, na) == 0;
}

std::string base64_decoded(const std::string& in) {
  if (in.empty() || in.size() % 4 != 0 || in.size() > 4096) return "";
  std::vector<unsigned char> out(in.size() / 4 * 3 + 1);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return "";
  size_t len = static_cast<size_t>(n);
  for (size_t i = in.size(); i > 0 && in[i - 1] == '='; --i) --len;  // the padding decodes as zeros
  return std::string(out.begin(), out.begin() + static_cast<long>(len));
}

// The token a request presents, or "" for none.
std::string presented_token(const httplib::Request& req) {
  std::string auth = req.get_header_value("Authorization");
  if (auth.rfind("Bearer ", 0) == 0) return auth.substr(7);
  if (auth.rfind("Basic ", 0) == 0) {
    std::string pair = base64_decoded(auth.substr(6));
    size_t colon = pair.find(':');
    return colon == std::string::npos ? "" : pair.substr(colon + 1);
  }
  return "";
}

class StatusServer {
 public:
  StatusServer(std::string dir, std::string net_dir, std::string token, bool loopback_only)
      : dir_(std::move(dir)), net_dir_(std::move(net_dir)), token_(std::move(token)),
        loopback_only_(loopback_only) {}

  // Fails here, before listening, when the directory is not a host directory.
  void check() { refresh_status(); }

  void route(httplib::Server& srv) {
    srv.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      return admit(req, res) ? httplib::Server::HandlerResponse::Unhandled
                             : httplib::Server::HandlerResponse::Handled;
    });
    srv.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Security-Policy",
                     "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                     "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_header("Referrer-Policy", "no-referrer");
      res.set_header("Cache-Control", "no-store");
    });
    srv.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.body.empty()) res.set_content(std::to_string(res.status) + "\n", "text/plain");
    });
    srv.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kAsset_index_html, "text/html; charset=utf-8");
    });
    srv.Get("/page.js", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kAsset_page_js, "text/javascript; charset=utf-8");
    });
    srv.Get("/page.css", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kAsset_page_css, "text/css; charset=utf-8");
    });
    srv.Get("/favicon.svg", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kAsset_favicon_svg, "image/svg+xml");
    });
    srv.Get("/api/status", [this](const httplib::Request&, httplib::Response& res) {
      std::string body;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        HostStatus s = read_status_locked();
        body = status_json(s, feed_, epoch_now()).dump(1, ' ', false, nlohmann::json::error_handler_t::replace);
      }
      res.set_content(body, "application/json");
    });
    srv.Get("/api/log", [this](const httplib::Request& req, httplib::Response& res) {
      uint64_t after = 0;
      std::string a = req.get_param_value("after");
      if (!a.empty() && a.size() < 20 && a.find_first_not_of("0123456789") == std::string::npos) {
        after = std::stoull(a);
      }
      std::string body;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        HostStatus s;
        s.dir = dir_;
        s.net_dir = last_net_dir_;
        read_host_log(s);
        feed_.update(s);
        body = log_json(feed_, after).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      }
      res.set_content(body, "application/json");
    });
    srv.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
      std::string body;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        body = metrics_text(read_status_locked(), epoch_now());
      }
      res.set_content(body, "text/plain; version=0.0.4; charset=utf-8");
    });
  }

 private:
  bool admit(const httplib::Request& req, httplib::Response& res) {
    if (loopback_only_ && req.has_header("Host") && !is_loopback_name(host_of(req.get_header_value("Host")))) {
      res.status = 403;
      res.set_content("This server answers only to loopback names.\n", "text/plain");
      return false;
    }
    if (!token_.empty() && !same_secret(presented_token(req), token_)) {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"kvnhost serve\", charset=\"UTF-8\"");
      res.set_content("A token is needed (Authorization: Bearer TOKEN).\n", "text/plain");
      return false;
    }
    if (req.method != "GET" && req.method != "HEAD") {
      res.status = 405;
      res.set_header("Allow", "GET, HEAD");
      res.set_content("Read-only.\n", "text/plain");
      return false;
    }
    return true;
  }

  void refresh_status() {
    std::lock_guard<std::mutex> hold(mutex_);
    read_status_locked();
  }

  // With mutex_ held: read_host_status uses the table globals and the current directory.
  HostStatus read_status_locked() {
    HostStatus s = read_host_status(dir_, net_dir_);
    last_net_dir_ = s.net_dir;
    feed_.update(s);
    return s;
  }

  std::string dir_, net_dir_, token_;
  bool loopback_only_;
  std::mutex mutex_;
  std::string last_net_dir_;
  LogFeed feed_;
};

void serve(const KvnhostContext& ctx, const ServeArgs& a) {
  Endpoint at = parse_listen(a.listen);
  std::string token = a.token_file.empty() ? "" : read_token(a.token_file);
  std::error_code ec;
  std::string dir = std::filesystem::absolute(ctx.dir, ec).lexically_normal().string();
  if (ec) dir = ctx.dir;
  StatusServer status(dir, a.net_dir, token, is_loopback_name(at.host));
  status.check();

  httplib::Server srv;
  status.route(srv);
  srv.set_payload_max_length(64 * 1024);
  srv.set_read_timeout(10, 0);
  int port = at.port;
  if (port == 0) {
    port = srv.bind_to_any_port(at.host);
    if (port < 0) throw HostKitError("cannot listen on " + a.listen);
  } else if (!srv.bind_to_port(at.host, port)) {
    throw HostKitError("cannot listen on " + a.listen + " (in use, or not an address of this machine)");
  }
  install_signal_handlers();
  stop_on_interrupt();
  std::string shown = at.host.find(':') != std::string::npos ? "[" + at.host + "]" : at.host;
  std::printf("kvnhost serve: http://%s:%d/ for %s%s\n", shown.c_str(), port, dir.c_str(),
              token.empty() ? "" : " (token required)");
  std::fflush(stdout);
  std::atomic<bool> ended{false};
  std::thread listener([&srv, &ended] {
    srv.listen_after_bind();
    ended = true;
  });
  while (!stop_requested() && !ended) wait_events(200);
  srv.stop();
  listener.join();
}

}  // namespace

void register_serve_command(CLI::App& app, KvnhostContext& ctx) {
  auto args = std::make_shared<ServeArgs>();
  CLI::App* cmd = app.add_subcommand(
      "serve", "A read-only web page of the node: neighbours, waiting work, the live net log, the "
               "network map; /api/status (JSON) and /metrics (Prometheus)");
  cmd->add_option("--listen", args->listen, "Address and port to listen on (port 0: any free one)")
      ->type_name("ADDR:PORT")
      ->capture_default_str();
  cmd->add_option("--token", args->token_file,
                  "File holding a token every request must present (Authorization: Bearer)")
      ->type_name("FILE");
  add_net_dir_option(cmd, args->net_dir);
  cmd->callback([&ctx, args] { serve(ctx, *args); });
}

}  // namespace kvn
