// Mail is not exchanged yet. The calling side has nothing to send; the answering side refuses, so
// a caller keeps its mail for a later call instead of losing it.
#include "mail/mail.h"

#include "common/netlog.h"
#include "exchange/exchange.h"

namespace kvn {

void send_mail() {}
void check_mail() {}
void send_route_mail() {}

bool rcv_mail() {
  send_net_reply(0, "Sorry, dunno how to!");
  netlog_event(kEvText, "%s", "Mail refused: not handled here");
  return false;
}

// Unreachable while rcv_mail refuses every batch.
void deliver_mail(bool) {}

void rcv_route_mail() {
  send_net_reply(0, "Sorry, dunno how to!");
  netlog_event(kEvText, "%s", "Route mail refused: not handled here");
}

}  // namespace kvn
