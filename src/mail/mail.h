// Private mail and routed mail between two nodes.
//
// Owns: nothing yet (the work files of the net directory: mail.$$$, mail.chk, mailNNN.chk, the
// routed-mail lists and transit files).
#pragma once

namespace kvn {

// Calling side, on the current node (cur_node, cur_netrec).
void send_mail();        // the node's mail list, one transfer
void check_mail();       // the delivery check of the mail just sent
void send_route_mail();  // routed mail through this node

// Answering side. rcv_mail answers the pending NET_MAIL itself and returns whether a batch arrived.
bool rcv_mail();
void deliver_mail(bool with_check);  // with_check: leaves the check file net_dir + "mail.chk"
void rcv_route_mail();               // answers the pending NET_ROUTE_MAIL itself

}  // namespace kvn
