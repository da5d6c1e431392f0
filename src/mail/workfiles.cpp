// The names of the mail work files in the net directory.
#include <cstdio>

#include "common/host.h"
#include "common/tables.h"
#include "mail/mail.h"
#include "mail/route.h"

namespace kvn {

namespace {

// Hop comes first, each number padded to at least three digits: hop 7, dest 12 and "rml" give
// "007012.rml". Swapping the arguments names a different file.
std::string pair_name(int hop, int dest, const char* ext) {
  char name[40];
  std::snprintf(name, sizeof name, "%03d%03d.%s", hop, dest, ext);
  return name;
}

}  // namespace

std::string mail_list_path(Host& host, int node) { return net_path(host, std::to_string(node) + ".ml"); }
std::string received_mail_path(Host& host) { return work_path(host, "mail.$$$"); }
std::string check_file_path(Host& host) { return work_path(host, "mail.chk"); }

std::string received_check_path(Host& host, int node) {
  char name[32];
  std::snprintf(name, sizeof name, "mail%03d.chk", node);
  return net_path(host, name);
}

// The _name functions return the bare file name, and the _path functions put the same name in the
// net directory, so both forms stay in step.
std::string routed_list_name(int hop, int dest) { return pair_name(hop, dest, "rml"); }
std::string transit_name(int hop, int dest) { return pair_name(hop, dest, "rtl"); }
std::string routed_list_path(Host& host, int hop, int dest) { return net_path(host, routed_list_name(hop, dest)); }
std::string transit_path(Host& host, int hop, int dest) { return net_path(host, transit_name(hop, dest)); }

}  // namespace kvn
