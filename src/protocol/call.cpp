// The protocol's answer to a failure on the line.
#include "protocol/call.h"

#include "common/netlog.h"
#include "serial/modem.h"

namespace kvn {

void line_failed(LineStage stage, const LineResult& why) {
  switch (stage) {
    case LineStage::send_start:
      netlog_event(kEvSendStartFailed, "%s", why.reason);
      modem_hangup();
      break;
    case LineStage::send_end:
      netlog_event(kEvSendEndError);
      modem_hangup();
      break;
    // The one stage that leaves the line up: do_rcv_cmds tests the carrier itself after each
    // get_net_cmd and turns a lost one into NET_END.
    case LineStage::command:
      netlog_event(kEvGetCmdFailed);
      break;
    case LineStage::receive:
    case LineStage::service:
      modem_hangup();
      break;
  }
}

}  // namespace kvn
