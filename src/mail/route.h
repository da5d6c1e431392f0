// Routed mail: mail for a node beyond the next hop. Each node on the way delivers it (when it is
// the destination), holds it in a transit file for the next hop, or refuses it.
//
// Work files of the net directory, named by two nettab indices of three digits each, the next hop
// first and the destination second:
//   HHHDDD.rml   routed-mail list, written by the host: 6-byte locators, as a mail list
//   HHHDDD.rtl   transit file: network-format messages received for DDD, waiting to go to HHH
//                (HHH equal to DDD: the destination is itself the next hop)
// The route table is mailrout.sys in the host directory: 40-byte records with no header, the
// destination id (20) and the next hop's id (20), NUL-terminated, written as letters and digits;
// a trailing partial record is ignored. Loaded once at start-up and held for the whole run.
//
// Owns: route_table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/host.h"
#include "common/nodes.h"
#include "common/records.h"

namespace kvn {

constexpr const char* kRouteFile = "mailrout.sys";


// Reads mailrout.sys into route_table (empty when the file does not exist); crash 0x600 when the
// table cannot be held.
void route_table_load(Host& host);
void route_table_reset(Host& host);
// The next hop for a destination given as a reduced id (letters and digits): the nettab index of
// the first entry whose destination matches it without regard to case, or -1 when no entry
// matches or its next hop is not a known node. Makes the node it finds current in `cur`
// (find_node).
int route_lookup(Host& host, CurrentNode& cur, const std::string& reduced);
// Whether a routed list or transit file waits with `node` as next hop, for any destination.
bool routed_work_for(Host& host, int node);

// Appends whole letters to a transit file (made when missing); a write that fails leaves the file
// as it was and is an Aide notice. False then.
bool append_to_transit(Host& host, const std::string& transit, const std::vector<uint8_t>& letters);

std::string routed_list_name(int hop, int dest);  // "%03d%03d.rml"
std::string transit_name(int hop, int dest);      // "%03d%03d.rtl"
std::string routed_list_path(Host& host, int hop, int dest);  // net_dir + the name
std::string transit_path(Host& host, int hop, int dest);

}  // namespace kvn
