// Node lookup and the full node records of krvnnet.sys (an array of 419-byte NodeRecords; record i
// belongs to nettab entry i, whose summary carries a hash of the normalised id).
//
// Owns: cur_node, cur_netrec.
#pragma once

#include <cstdint>
#include <string>

#include "common/records.h"

namespace kvn {

struct Host;

extern int cur_node;  // -1: none
extern NodeRecord cur_netrec;

void nodes_reset();

uint16_t name_hash(const std::string& text);
std::string normalize_id(const std::string& id);  // ASCII letters and digits only
int find_node(Host& host, const std::string& id);             // index, or -1
int nodes_known(Host& host);  // the node count the table holds summaries for (netcfg's, at most nettab's)
void load_node(Host& host, int index);                        // short read: crash 0x200
void save_node(Host& host, int index);                        // index >= node_count: crash 0x203; write 0x602
// Copies the summary fields of a node record into its NetNode (as save_node does).
void refresh_netnode(NetNode& n, const NodeRecord& r);

}  // namespace kvn
