// Files are not exchanged yet: nothing is requested or sent, and what a peer asks or offers is
// refused, so its lists stay for a later call.
#include "files/files.h"

#include "common/netlog.h"
#include "exchange/exchange.h"

namespace kvn {

void req_file() {}
void send_files() {}

void serve_file_req() {
  send_net_reply(0, "Sorry, dunno how to!");
  netlog_event(kEvText, "%s", "File request refused: not handled here");
}

void rcv_file(int) {
  send_net_reply(0, "Sorry, dunno how to!");
  netlog_event(kEvText, "%s", "File refused: not handled here");
}

}  // namespace kvn
