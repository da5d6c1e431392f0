// Mail for other nodes, written as the host BBS writes it: the mail lists and routed-mail lists of
// the net directory, the pending-work flags that go with them, and the route table mailrout.sys.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/records.h"

namespace kvn {

// The way mail for a destination leaves this host.
struct MailWay {
  int hop = -1;         // the node it is handed to (the destination itself when direct)
  int dest = -1;        // the destination node
  bool routed = false;  // a routed-mail list (hop, dest); else the destination's mail list
};

// Inside hostkit_edit or hostkit_view (the host's tables loaded, its directory current):
// with `via`, routed through that node; otherwise through the next hop that mailrout.sys gives for
// the destination, or, with no route for it, direct. Both nodes must be in the node table, which
// names the lists by index. Throws for an unknown node.
MailWay hostkit_mail_way(const std::string& dest_id, const std::string& via);
// Inside hostkit_edit: appends the locator to the list `way` names and sets mail_waiting on the
// destination (direct) or route_mail on the hop (routed), saving its record and summary.
void hostkit_queue_mail(const MailWay& way, const MsgLoc& loc);

struct RouteInfo {
  std::string dest, hop;  // as stored: letters and digits
};
// Sets the next hop for a destination (ids stored reduced to letters and digits); a route for the
// same destination is replaced. The next hop must be a node of the table.
void hostkit_route_add(const std::string& dir, const std::string& dest, const std::string& hop);
// False when no route for the destination was there.
bool hostkit_route_remove(const std::string& dir, const std::string& dest);
std::vector<RouteInfo> hostkit_routes(const std::string& dir);

// One mail work file waiting for a node.
struct MailWork {
  enum Kind { mail, routed, transit } kind;
  std::string dest;     // routed and transit: the destination's id
  std::string file;     // its name in the net directory
  long long count = 0;  // letters (mail, routed) or bytes (transit)
  std::string text;     // as kvnhost shows it: "mail: 2 letters (0.ml)"
};
// The mail work files waiting for node `index`: its mail list, and the routed-mail lists and
// transit files it is the next hop for, each destination named by its id in `nodes` (the records
// of krvnnet.sys). `file` gives the path of a file of the net directory.
std::vector<MailWork> hostkit_mail_items(
    const std::function<std::string(const std::string& name)>& file,
    const std::vector<NodeRecord>& nodes, size_t index);
// The same, one text line each.
std::vector<std::string> hostkit_mail_work(
    const std::function<std::string(const std::string& name)>& file,
    const std::vector<NodeRecord>& nodes, size_t index);
// The same for every node of a host directory, by index; nodes with nothing waiting are left out.
std::map<int, std::vector<std::string>> hostkit_waiting_mail(const std::string& dir);

}  // namespace kvn
