// kvnhost route add, route remove, route list: the route table mailrout.sys.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>

#include "common/nodes.h"
#include "common/text.h"
#include "tools/hostkit/hostkit.h"
#include "tools/hostkit/hostkit_mail.h"
#include "tools/kvnhost.h"

namespace kvn {
namespace {

// Registers the route commands and carries them out. Add and remove pass their ids to hostkit as
// typed; list reads the node table and the routes and shows both ends of a route by name where the
// node is known.
struct RouteArgs {
  std::string dest, hop;
};

// "Charlie (1-555-0300)" for an id of the node table, else the id as it stands.
std::string node_label(const std::vector<NodeInfo>& nodes, const std::string& id) {
  for (const auto& n : nodes) {
    // Both ids are normalized and compared without regard to case, so different spellings of one
    // id can match. The first match wins.
    if (equal_nocase(normalize_id(n.record.id()).c_str(), normalize_id(id).c_str())) {
      return n.record.name() + " (" + n.record.id() + ")";
    }
  }
  // A destination need not be a neighbour, so an id missing from the node table is a normal case
  // here.
  return id;
}

void list_routes(const KvnhostContext& ctx) {
  // Read once for the whole listing, since node_label searches it twice for each route.
  std::vector<NodeInfo> nodes = hostkit_nodes(ctx.dir);
  std::vector<RouteInfo> routes = hostkit_routes(ctx.dir);
  // No return is needed after this message: with no routes the loop below does nothing.
  if (routes.empty()) std::printf("No routes: routed mail goes direct to its destination\n");
  for (const auto& r : routes) {
    std::printf("%-20s via %s\n", node_label(nodes, r.dest).c_str(),
                node_label(nodes, r.hop).c_str());
  }
}

}  // namespace

void register_route_commands(CLI::App& app, KvnhostContext& ctx) {
  CLI::App* route = app.add_subcommand("route", "Keep the route table for routed mail");
  route->require_subcommand(1);

  auto add_args = std::make_shared<RouteArgs>();
  CLI::App* add = route->add_subcommand("add", "Send mail for a destination through a next hop");
  add->add_option("DEST_ID", add_args->dest, "Node id of the destination")->required();
  add->add_option("NEXT_HOP_ID", add_args->hop, "Node id of the neighbour that carries it")
      ->required();
  add->callback([&ctx, add_args] {
    hostkit_route_add(ctx.dir, add_args->dest, add_args->hop);
    std::printf("Route: %s via %s\n", add_args->dest.c_str(), add_args->hop.c_str());
  });

  auto dest = std::make_shared<std::string>();
  CLI::App* remove = route->add_subcommand("remove", "Remove the route for a destination");
  remove->add_option("DEST_ID", *dest, "Node id of the destination")->required();
  remove->callback([&ctx, dest] {
    // A false result means there was no route to remove; the throw turns it into an error and
    // skips the success line.
    if (!hostkit_route_remove(ctx.dir, *dest)) throw HostKitError("no route for " + *dest);
    std::printf("Removed the route for %s\n", dest->c_str());
  });

  CLI::App* list = route->add_subcommand("list", "List the routes");
  list->callback([&ctx] { list_routes(ctx); });
}

}  // namespace kvn
