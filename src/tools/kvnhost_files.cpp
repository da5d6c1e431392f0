// kvnhost request, sendfile.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "platform/platform.h"
#include "tools/hostkit/hostkit.h"
#include "tools/hostkit/hostkit_files.h"
#include "tools/kvnhost.h"

namespace kvn {
namespace {

struct RequestArgs {
  std::string node, room, pattern, into;
};

// Paths are stored as given and used by the networker, which runs in the host directory; checked
// from here as the networker will see them.
void request(const KvnhostContext& ctx, const RequestArgs& a) {
  std::string into = a.into;
  if (into.empty()) {
    // Never the host directory itself: whatever the other node offers lands apart from the host's
    // files. A host made before init made the directory gets it now.
    into = kDownloadsDir;
    std::error_code ec;
    std::filesystem::create_directory(ctx.resolve(into), ec);
  }
  std::vector<std::string> ignored;
  if (!list_directory(ctx.resolve(into), ignored)) {
    throw HostKitError("no directory " + into + " in the host directory");
  }
  hostkit_request(ctx.dir, a.node, a.room, a.pattern, into);
  std::printf("Requested %s from room %s of node %s into %s\n", a.pattern.c_str(), a.room.c_str(),
              a.node.c_str(), into.c_str());
}

struct SendArgs {
  std::string node, path;
};

void send_file(const KvnhostContext& ctx, const SendArgs& a) {
  if (!path_info(ctx.resolve(a.path), true).regular) {
    throw HostKitError("no file " + a.path + " in the host directory");
  }
  hostkit_send_file(ctx.dir, a.node, a.path);
  std::printf("Queued %s for node %s\n", a.path.c_str(), a.node.c_str());
}

}  // namespace

void register_file_commands(CLI::App& app, KvnhostContext& ctx) {
  auto r = std::make_shared<RequestArgs>();
  CLI::App* req = app.add_subcommand("request", "Request files of a download room of a node");
  req->add_option("NODE_ID", r->node, "Node id")->required();
  req->add_option("ROOM", r->room, "Room of the node whose files are wanted")->required();
  req->add_option("PATTERN", r->pattern, "File name or DOS pattern (* and ?)")->required();
  req->add_option("--into", r->into,
                  "Directory the files go to, relative to the host directory (default: "
                  "downloads, which init makes)")
      ->type_name("DIR");
  req->callback([&ctx, r] { request(ctx, *r); });

  auto s = std::make_shared<SendArgs>();
  CLI::App* send = app.add_subcommand("sendfile", "Queue a file to send to a node");
  send->add_option("NODE_ID", s->node, "Node id")->required();
  send->add_option("PATH", s->path, "The file, relative to the host directory or absolute")
      ->required();
  send->callback([&ctx, s] { send_file(ctx, *s); });
}

}  // namespace kvn
