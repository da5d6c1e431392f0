// kvnhost unshare and vortex: ending a room's sharing with a node, and the duplicate table.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "common/timekeeping.h"
#include "platform/platform.h"
#include "rooms/vortex.h"
#include "tools/hostkit/hostkit.h"
#include "tools/hostkit/hostkit_io.h"
#include "tools/kvnhost.h"

namespace kvn {
namespace {

// Ends the sharing of a room with a node, and prints the duplicate table with room names in place
// of bare generations. Unsharing is left to hostkit_unshare, and only its count is reported here.
// The listing first maps generations to room names, then reads the whole table file and decodes it
// entry by entry, changing nothing.
struct ShareArgs {
  std::string room, node;
};

void unshare(const KvnhostContext& ctx, const ShareArgs& a) {
  // The result is the number of entries emptied; it serves only the message, which reads "1 entry"
  // or "2 entries".
  int n = hostkit_unshare(ctx.dir, a.room, a.node);
  std::printf("Room %s is no longer shared with node %s (%d entr%s emptied)\n", a.room.c_str(),
              a.node.c_str(), n, n == 1 ? "y" : "ies");
}

// The rooms in use by generation; a generation names the room the marks were kept for.
std::map<uint16_t, std::string> rooms_by_generation(const KvnhostContext& ctx) {
  std::map<uint16_t, std::string> names;
  for (const auto& r : hostkit_rooms(ctx.dir)) {
    // A generation seen for the first time gets an empty name here. Rooms that share one are
    // joined, so "Lobby" and "Tech" become "Lobby/Tech".
    std::string& name = names[r.record.gen()];
    name += (name.empty() ? "" : "/") + r.record.name();
  }
  return names;
}

void list_vortex(const KvnhostContext& ctx) {
  std::map<uint16_t, std::string> rooms = rooms_by_generation(ctx);
  std::string path = hostkit::join(ctx.dir, kVortexFile);
  std::vector<uint8_t> bytes;
  // No table is a normal state and not a failure: the command says so and ends with status 0.
  if (!read_whole_file(path, bytes)) {
    std::printf("No duplicate table: %s is missing\n", path.c_str());
    return;
  }
  // Whole entries only; leftover bytes at the end of the file are not shown.
  size_t count = bytes.size() / VortexEntry::kSize;
  for (size_t i = 0; i < count; ++i) {
    VortexEntry e;
    std::copy_n(bytes.begin() + static_cast<long>(i * VortexEntry::kSize), VortexEntry::kSize,
                e.b.begin());
    // Free entries are listed too, so the number in front is the entry's position in the file, and
    // the total below includes them.
    if (e.is_free()) {
      std::printf("%4zu  free\n", i);
      continue;
    }
    // Entries can outlast their room. A generation that matches no current room is shown as "(no
    // room)".
    auto room = rooms.find(e.gen());
    std::string date = format_date(e.date());
    std::printf("%4zu  %-20s gen %-5u %-20s last %s %s  source %u\n", i, e.orig_id().c_str(),
                static_cast<unsigned>(e.gen()),
                room != rooms.end() ? room->second.c_str() : "(no room)", date.c_str(),
                format_time(e.time()).c_str(), static_cast<unsigned>(e.my_vtx()));
  }
  std::printf("%zu entr%s\n", count, count == 1 ? "y" : "ies");
}

}  // namespace

// The callbacks run during the later parse, so unshare's arguments live in a shared object that
// its callback holds.
void register_shared_room_commands(CLI::App& app, KvnhostContext& ctx) {
  auto args = std::make_shared<ShareArgs>();
  CLI::App* un = app.add_subcommand("unshare", "Stop sharing a room with a node");
  un->add_option("ROOM", args->room, "Room name or number")->required();
  un->add_option("NODE_ID", args->node, "Node id")->required();
  un->callback([&ctx, args] { unshare(ctx, *args); });

  CLI::App* vtx = app.add_subcommand(
      "vortex", "List the duplicate table: per origin node and room, the last message stored");
  vtx->callback([&ctx] { list_vortex(ctx); });
}

}  // namespace kvn
