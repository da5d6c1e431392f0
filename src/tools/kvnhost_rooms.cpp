// kvnhost room add, rooms, share.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>

#include "tools/hostkit/hostkit.h"
#include "tools/kvnhost.h"

namespace kvn {
namespace {

// Registers the room and share commands and carries them out. Parsed arguments sit in a shared
// struct until the subcommand's callback passes them to hostkit; the success line is printed after
// hostkit returns, so an exception from it leaves that line out. The listing reads the rooms anew
// and prints one row for each.
struct RoomArgs {
  std::string name, directory, archive;
  bool download = false;
};

void add_room(const KvnhostContext& ctx, const RoomArgs& a) {
  int n = hostkit_add_room(ctx.dir, a.name, a.directory, a.download, a.archive);
  std::printf("Added room %d: %s\n", n, a.name.c_str());
}

void list_rooms(const KvnhostContext& ctx) {
  for (const auto& info : hostkit_rooms(ctx.dir)) {
    const RoomRecord& r = info.record;
    // The row is built in pieces: this part has no newline, the optional parts follow on the same
    // line, and the last printf of the loop ends it.
    std::printf("%4d  %-20s gen %-5u high %-8u messages %u", info.number, r.name().c_str(),
                static_cast<unsigned>(r.gen()), static_cast<unsigned>(r.high()),
                static_cast<unsigned>(r.msg_count()));
    // The download mark is tested inside this branch, so a room with kRoomDownload but without
    // kRoomDirectory shows neither.
    if (r.flags() & kRoomDirectory) {
      std::printf("  files %s%s", r.directory().c_str(),
                  (r.flags() & kRoomDownload) ? " (download)" : "");
    }
    if (!r.archive().empty()) std::printf("  archive %s.ark", r.archive().c_str());
    std::printf("\n");
  }
}

// The unnamed namespace keeps this type apart from the ShareArgs that the unshare command defines
// in its own source file.
struct ShareArgs {
  std::string room, node;
};

void share(const KvnhostContext& ctx, const ShareArgs& a) {
  int entry = hostkit_share(ctx.dir, a.room, a.node);
  std::printf("Shared room %s with node %s (entry %d)\n", a.room.c_str(), a.node.c_str(), entry);
}

}  // namespace

void register_room_commands(CLI::App& app, KvnhostContext& ctx) {
  CLI::App* room = app.add_subcommand("room", "Add rooms");
  room->require_subcommand(1);
  auto args = std::make_shared<RoomArgs>();
  CLI::App* add = room->add_subcommand("add", "Add a room in the first free slot");
  add->add_option("NAME", args->name, "Room name")->required();
  CLI::Option* dir =
      add->add_option("--dir", args->directory, "The room's file directory")->type_name("PATH");
  // With needs(dir), --download without --dir is refused during the parse, before add_room can
  // run.
  add->add_flag("--download", args->download, "Files may be requested from the directory")
      ->needs(dir);
  add->add_option("--archive", args->archive, "Append every stored message to NAME.ark")
      ->type_name("NAME");
  add->callback([&ctx, args] { add_room(ctx, *args); });

  CLI::App* rooms = app.add_subcommand("rooms", "List the rooms in use");
  rooms->callback([&ctx] { list_rooms(ctx); });

  auto sargs = std::make_shared<ShareArgs>();
  CLI::App* sh = app.add_subcommand("share", "Share a room with a node");
  sh->add_option("ROOM", sargs->room, "Room name or number")->required();
  sh->add_option("NODE_ID", sargs->node, "Node id")->required();
  sh->callback([&ctx, sargs] { share(ctx, *sargs); });
}

}  // namespace kvn
