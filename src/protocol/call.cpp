// The protocol's answer to a failure on the line.
#include "protocol/call.h"

#include "common/netlog.h"
#include "serial/modem.h"

namespace kvn {

// Only a failed send start quotes the reason. A failed command receive is logged without a hang-up
// here, while receive and service failures hang up without a log line, so the code reporting them,
// such as rcv_room_file, logs its own event.
void line_failed(Transfer& t, LineStage stage, const LineResult& why) {
  switch (stage) {
    case LineStage::send_start:
      netlog_event(t.host, kEvSendStartFailed, "%s", why.reason);
      modem_hangup(t.line, t.host);
      break;
    case LineStage::send_end:
      netlog_event(t.host, kEvSendEndError);
      modem_hangup(t.line, t.host);
      break;
    case LineStage::command:
      netlog_event(t.host, kEvGetCmdFailed);
      break;
    case LineStage::receive:
    case LineStage::service:
      modem_hangup(t.line, t.host);
      break;
  }
}

}  // namespace kvn
