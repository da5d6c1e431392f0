// Node lookup and the full node records of krvnnet.sys (an array of 419-byte NodeRecords; record i
// belongs to nettab entry i, whose summary carries a hash of the normalised id).
//
// Owns: nothing. The node a call is with and its record are that call's (Call::node,
// exchange/call.h); code outside a call hands in a CurrentNode of its own.
#pragma once

#include <cstdint>
#include <string>

#include "common/records.h"

namespace kvn {

struct Host;

// A node made current: its nettab index (-1: none) and its record as last loaded or stored.
// find_node, load_node and save_node make the node they reach this one's.
struct CurrentNode {
  int index = -1;
  NodeRecord rec;
};

uint16_t name_hash(const std::string& text);
std::string normalize_id(const std::string& id);  // ASCII letters and digits only
int find_node(Host& host, CurrentNode& cur, const std::string& id);  // index, or -1 (none current)
int nodes_known(Host& host);  // the node count the table holds summaries for (netcfg's, at most nettab's)
void load_node(Host& host, CurrentNode& cur, int index);  // short read: crash 0x200
// cur.rec into record `index` and its summary; index >= node_count: crash 0x203; write 0x602
void save_node(Host& host, CurrentNode& cur, int index);
// Copies the summary fields of a node record into its NetNode (as save_node does).
void refresh_netnode(NetNode& n, const NodeRecord& r);

}  // namespace kvn
