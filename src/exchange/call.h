// One network call, on either side: what lives for the call alone. Every function of a call takes
// its Call, from the protocol down to the exchange; the transfers take the call's Transfer.
//
// Owns: the call's line and block state (the block size of this side's next sends and the rest of the
// Transfer, with the policy told of the line's failures), the command buffer, the day the call was
// established, whether it is a mail-only call, the node the call is with and its record (loaded
// and stored by common/nodes.h, also for the other nodes a step looks up on the way), the rooms
// received in the call (operated on by rooms/) and the private mail it received (mail/).
//
// The node's record and the mail received are the call's, not the host's: each call loads its
// node and stores it back when its steps are done, and a call's batch is delivered and its check
// sent before it ends, so nothing of either is left for the next call.
//
// A Call needs nothing else to be made: two can live in one process, one for each end.
#pragma once

#include <cstdint>
#include <string>

#include "common/nodes.h"
#include "common/records.h"
#include "exchange/command.h"
#include "transfer/xmodem.h"

namespace kvn {

struct Host;

// The rooms received in one call that wait to be merged (0: a free entry), and for each pending
// room up to which message number this side sent its own messages of that room to the node in the
// call (0 when it sent none).
struct RoomWork {
  uint16_t pending[kSharedRooms] = {};
  uint32_t sent_upto[kSharedRooms] = {};
};

// The private mail received in one call, on the answering side (mail/deliver.cpp): a batch received
// and not yet delivered, the check built for the caller and not yet sent, and the check records
// of batches delivered while their check was still to come (a second NET_MAIL, or routed mail for
// us, came first), which go out with the next check of the call.
struct ReceivedMail {
  bool batch_waiting = false;  // mail.$$$ holds a whole batch of this call not yet delivered
  bool check_made = false;     // mail.chk holds the check of the call's last delivery
  std::string kept_checks;
};

struct Call {
  // `host`: the host the call is for, whose net log the line's traces go to. `policy` is told of
  // every failure on the line (transfer/result.h); the protocol hands in its own, which logs and
  // hangs up. Null: the results alone tell.
  explicit Call(Host& for_host, LineFailed policy = nullptr) : host(for_host), xfer(for_host) {
    xfer.on_failure = policy;
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // The call's line (serial/driver.h), held in the Transfer where the block code reaches it: the
  // one the host's configuration names unless the call's maker gives it another.
  ComLine& line() { return xfer.line; }

  // The host the call is for: its net log has the call's events.
  Host& host;
  Transfer xfer;
  // Byte 0 the command or reply code, then NUL-terminated strings (exchange/command.h).
  uint8_t cmd_buf[kCmdBufSize] = {};
  // Set when the call is established, either way; the calling script stores it as the node's
  // last-call day.
  uint16_t today_day = 0;
  // The peer's name as it identified itself (or as our node table names it, calling out). The
  // Host's net log is handed it for the notices of the call.
  std::string node_name;
  // The node in the call (index -1 while it is not known, or is not in our node table) and its
  // record. A step that looks up another node on the way (routed mail) makes that one current
  // here, as the record's last reader; the calling script loads the call's node again at its end.
  CurrentNode node;
  // An outgoing call of a mail-only run mode: no shared rooms and no files are exchanged.
  bool mail_only = false;
  // Run once the line is linked and the identification sent (calling) or received (answering),
  // before the exchange; false ends the call (several lines: the node is in a call on another).
  bool (*before_exchange)(Call&) = nullptr;
  // Around each change of the host's shared files in the call (several lines take turns there,
  // StoreTurn below): store_begin waits for the turn and re-reads what the other lines may have
  // changed, store_end lets the next line in. Null: one line, no turns.
  void (*store_begin)(Call&) = nullptr;
  void (*store_end)(Call&) = nullptr;
  int store_depth = 0;  // turns held, nested ones included
  // Which of several lines carries the call (0 the first), for what the lines tell kvnhost status.
  int line_slot = 0;
  // Received in this call (both phases of a reversed one) and merged when it is over.
  RoomWork rooms;
  // Received in this call (both phases): delivered at its check or at the end of the call.
  ReceivedMail mail;
  // Replies with code 0 this side sent in the call (exchange/exchange.h).
  unsigned long refusals = 0;
};

// One turn at the host's shared files for the scope; a turn inside another is part of it.
class StoreTurn {
 public:
  explicit StoreTurn(Call& call) : call_(call) {
    if (call_.store_depth++ == 0 && call_.store_begin) call_.store_begin(call_);
  }
  ~StoreTurn() {
    if (--call_.store_depth == 0 && call_.store_end) call_.store_end(call_);
  }
  StoreTurn(const StoreTurn&) = delete;
  StoreTurn& operator=(const StoreTurn&) = delete;

 private:
  Call& call_;
};

}  // namespace kvn
