// The names of the mail work files in the net directory.
#include <cstdio>

#include "common/host.h"
#include "common/tables.h"
#include "mail/mail.h"
#include "mail/route.h"

namespace kvn {

namespace {

std::string pair_name(int hop, int dest, const char* ext) {
  char name[40];
  std::snprintf(name, sizeof name, "%03d%03d.%s", hop, dest, ext);
  return name;
}

}  // namespace

std::string mail_list_path(int node) { return net_path(default_host(), std::to_string(node) + ".ml"); }
std::string received_mail_path() { return net_path(default_host(), "mail.$$$"); }
std::string check_file_path() { return net_path(default_host(), "mail.chk"); }

std::string received_check_path(int node) {
  char name[32];
  std::snprintf(name, sizeof name, "mail%03d.chk", node);
  return net_path(default_host(), name);
}

std::string routed_list_name(int hop, int dest) { return pair_name(hop, dest, "rml"); }
std::string transit_name(int hop, int dest) { return pair_name(hop, dest, "rtl"); }
std::string routed_list_path(int hop, int dest) { return net_path(default_host(), routed_list_name(hop, dest)); }
std::string transit_path(int hop, int dest) { return net_path(default_host(), transit_name(hop, dest)); }

}  // namespace kvn
