// The calling script.
#include "common/host.h"
#include "protocol/calling.h"

#include "common/netconfig.h"
#include "common/netlog.h"
#include "common/nodes.h"
#include "exchange/command.h"
#include "exchange/exchange.h"
#include "files/files.h"
#include "mail/mail.h"
#include "protocol/answer.h"
#include "protocol/call_setup.h"
#include "rooms/rooms.h"
#include "serial/driver.h"
#include "serial/modem.h"
#include "transfer/xmodem.h"

namespace kvn {

namespace {

bool has_flag(const Call& call, uint16_t flag) { return (call.node.rec.flags() & flag) != 0; }

void trace(Call& call, const char* text) { KVN_DEBUG_EVENT(call.host, kDebugTransmitCommand, "%s", text); }

void send_password(Call& call) {
  std::string pw = call.node.rec.send_pw();
  if (!com_carrier(call.line()) || pw.empty()) return;
  trace(call, ">send pw cmd");
  size_t length = compose_cmd(call, NET_PASSWORD, pw.c_str());
  send_net_cmd(call, true, length);  // always accepted; the other side judges by the text
}

// Right after the block size: a peer of ours on a reliable line streams for the rest of the call;
// any other refuses, and the call goes on as before. A serial line is never offered.
void offer_stream(Call& call) {
  // Mode 'Y' shows that the other side has just accepted the larger blocks; after a refusal the
  // mode is still 'X' and no offer goes out.
  if (!com_carrier(call.line()) || call.xfer.mode != 'Y' || call.xfer.stream || !com_line_reliable(call.line())) return;
  trace(call, ">send stream cmd");
  if (send_net_cmd(call, true, compose_cmd(call, NET_YMODEM, kStreamOffer))) call.xfer.stream = true;
  trace(call, call.xfer.stream ? ">stream ok" : ">stream bad");
}

// A script run after a reversal keeps the Call's transfer state: if the mode is already 'Y', both
// this step and the streaming offer inside it are skipped.
void raise_block_size(Call& call) {
  if (!com_carrier(call.line()) || call.node.rec.options() == 1 || call.xfer.mode != 'X') return;
  size_t length = compose_cmd(call, NET_YMODEM, "1");
  trace(call, ">send Ymodem cmd");
  if (send_net_cmd(call, true, length)) call.xfer.mode = 'Y';
  trace(call, call.xfer.mode == 'Y' ? ">Y ok" : ">Y bad");
  offer_stream(call);
}

// The carrier is tested again before each step because a failed transfer hangs up inside the step,
// and the later ones must then do nothing.
void offer_mail(Call& call) {
  if (com_carrier(call.line()) && has_flag(call, kNodeMailWaiting)) {
    trace(call, ">send mail");
    send_mail(call, call.host);
    check_mail(call, call.host);
  }
  if (com_carrier(call.line()) && has_flag(call, kNodeRouteMail)) {
    trace(call, ">send route mail");
    send_route_mail(call, call.host);
  }
}

void offer_rooms_and_files(Call& call) {
  if (call.mail_only) return;
  if (com_carrier(call.line())) {
    trace(call, ">send net rooms");
    send_net_rooms(call, call.host, call.rooms);
  }
  if (com_carrier(call.line()) && has_flag(call, kNodeFileRequests)) {
    trace(call, ">send request files");
    req_file(call, call.host);
  }
  if (com_carrier(call.line()) && has_flag(call, kNodeFilesToSend)) {
    trace(call, ">send send files");
    send_files(call, call.host);
  }
}

// The reversed test keeps the turn from being handed back and forth: a script that itself runs
// after a reversal offers none. When accepted, do_rcv_cmds runs here until the other side's
// NET_END or the loss of the line, and end_script then closes this side.
void offer_reversal(Call& call, bool reversed) {
  if (!com_carrier(call.line()) || reversed || has_flag(call, kNodeNoReversal)) return;
  trace(call, ">send reversal");
  if (send_net_cmd(call, true, compose_cmd(call, NET_REVERSE))) {
    netlog_event(call.host, kEvReversal);
    do_rcv_cmds(call, true);
  } else {
    netlog_event(call.host, kEvReversalRefused, "%s", reply_text(call));
  }
}

// After a reversal the line stays up, since the side that placed the call still has its own
// NET_END to send; only that side hangs up here.
void end_script(Call& call, bool reversed) {
  if (!com_carrier(call.line())) {
    netlog_event(call.host, kEvCarrierLost);
  } else if (reversed) {
    send_net_cmd(call, true, compose_cmd(call, NET_END));
    netlog_event(call.host, kEvReversalEnd);
  } else {
    send_net_cmd(call, false, compose_cmd(call, NET_END));
    netlog_event(call.host, kEvDone);
    modem_hangup(call.line(), call.host);
  }
}

}  // namespace

// For an unknown system (node -1) only the closing command is sent.
void do_send_cmds(Call& call, bool reversed) {
  int node = call.node.index;
  if (node != -1) {
    send_password(call);
    raise_block_size(call);
    offer_mail(call);
    offer_rooms_and_files(call);
    offer_reversal(call, reversed);
    // A step may have made another node current (a routed-mail lookup, say): the day is the
    // call's node's.
    StoreTurn turn(call);
    if (call.node.index != node) load_node(call.host, call.node, node);
    // The day is recorded even when the carrier was lost during the steps above, so node_callable
    // counts such a call under its once-a-day rule.
    call.node.rec.set_last_call_day(call.today_day);
    save_node(call.host, call.node, node);
  }
  end_script(call, reversed);
  // Merging waits until end_script is through, so the other side is not kept waiting for it, and
  // rooms received during a reversal are included.
  if (node != -1) {
    StoreTurn turn(call);
    merge_received_rooms(call.host, call.node, call.rooms);
  }
}

}  // namespace kvn
