// The answering side: identification and the command dispatcher.
#include "common/host.h"
#include "protocol/answer.h"

#include <cstring>
#include <string>

#include "common/calllog.h"
#include "common/hostfiles.h"
#include "common/netconfig.h"
#include "common/netlog.h"
#include "common/nodes.h"
#include "common/space.h"
#include "common/tables.h"
#include "common/text.h"
#include "common/timekeeping.h"
#include "exchange/command.h"
#include "exchange/exchange.h"
#include "files/files.h"
#include "mail/mail.h"
#include "platform/platform.h"
#include "protocol/call_setup.h"
#include "protocol/calling.h"
#include "rooms/rooms.h"
#include "serial/driver.h"
#include "serial/modem.h"
#include "serial/peer_pin.h"
#include "transfer/xmodem.h"

namespace kvn {

namespace {

constexpr size_t kIdMax = 19;
// A calling script meets a refusal for a room not shared back, a file that is not there, a file
// that is already here: a few dozen at the very most. A caller that goes on far beyond that only
// keeps the line and fills the net log and the Aide room.
constexpr unsigned kMaxRefusedCommands = 200;

struct Dispatcher {
  Call& call;
  bool reversed = false;
  bool validated = false;
  bool mail_received = false;
  bool wrong_certificate = false;  // the node is pinned to a certificate this call did not present
  unsigned refused = 0;  // commands refused, and wrong passwords, in this run
};

std::string cut(const char* s) { return std::string(s, strnlen(s, kIdMax)); }

void refuse(Call& call, const char* text) { send_net_reply(call, 0, text); }
void accept(Call& call) { send_net_reply(call, 1, nullptr); }

void on_end(Dispatcher& d) {
  if (com_carrier(d.call.line()) && d.reversed) {
    accept(d.call);
    netlog_event(d.call.host, kEvReversalEnd);
    // A reversed script that sent mail without asking for its check: delivered all the same.
    if (d.mail_received) {
      StoreTurn turn(d.call);
      deliver_mail(d.call.host, d.call.mail, false);
    }
    forget_kept_checks(d.call.mail);
    return;
  }
  if (com_carrier(d.call.line())) modem_hangup(d.call.line(), d.call.host);
  netlog_event(d.call.host, kEvDone);
  StoreTurn turn(d.call);
  if (d.mail_received) deliver_mail(d.call.host, d.call.mail, false);
  forget_kept_checks(d.call.mail);
  d.mail_received = false;
  if (d.call.node.index != -1) merge_received_rooms(d.call.host, d.call.node, d.call.rooms);
}

void on_mail(Dispatcher& d) {
  if (d.validated || d.call.node.index == -1) {
    d.mail_received = rcv_mail(d.call, d.call.host);
    netlog_event(d.call.host, kEvMailReceived);
    return;
  }
  refuse(d.call, "Strange problem");
  netlog_event(d.call.host, as_notice(kEvMailRefusedPw));
}

void on_check_mail(Dispatcher& d) {
  if (!d.mail_received) {
    netlog_event(d.call.host, kEvCheckWithoutMail);
    refuse(d.call, "Need mail first!");
    return;
  }
  accept(d.call);
  {
    StoreTurn turn(d.call);
    deliver_mail(d.call.host, d.call.mail, true);
  }
  netlog_event(d.call.host, kEvMailChecked);
  send_check_file(d.call, d.call.host);
  d.mail_received = false;
}

void on_reverse(Dispatcher& d) {
  if (d.reversed) {
    netlog_event(d.call.host, as_notice(kEvReversalRefused), "%s", "Already reversed");
    refuse(d.call, "Huh? Already reversed!");
  } else if (d.call.node.index == -1) {
    netlog_event(d.call.host, kEvReversalRefused, "%s", "unknown system");
    refuse(d.call, "I don't know you!");
  } else if (d.validated && node_callable(d.call.host, d.call.node.index, -3)) {
    netlog_event(d.call.host, kEvReversal);
    accept(d.call);
    do_send_cmds(d.call, true);
  } else {
    netlog_event(d.call.host, kEvReversalRefused, "%s", d.validated ? "nothing for system" : "bad pw");
    refuse(d.call, "I have nothing for you");
  }
}

void on_send_file(const Dispatcher& d, int code) {
  if (d.call.mail_only) {
    refuse(d.call, "Mail only this call");
  } else if (d.validated) {
    rcv_file(d.call, d.call.host, code);
  } else {
    refuse(d.call, "Strange problem");
    netlog_event(d.call.host, as_notice(kEvFileRefusedPw));
  }
}

void on_ymodem(Call& call) {
  std::string arg = cmd_arg(call, 0);
  if (arg == "0") {
    call.xfer.mode = 'X';
    accept(call);
  } else if (arg == "1") {
    call.xfer.mode = 'Y';
    accept(call);
  } else if (arg == kStreamOffer && call.xfer.mode == 'Y' && com_line_reliable(call.line())) {
    // Both switch once the acceptance has gone out whole, as the offering side switches once it
    // has it.
    if (send_net_reply(call, 1, nullptr)) call.xfer.stream = true;
  } else {
    refuse(call, "No can do");
  }
}

void on_file_req(Call& call) {
  if (call.mail_only) {
    refuse(call, "Mail only this call");
  } else {
    serve_file_req(call, call.host);
  }
}

void on_room(const Dispatcher& d, bool swap) {
  if (d.call.mail_only) {
    refuse(d.call, "Mail only this call");
    return;
  }
  if (d.validated) {
    rcv_net_room(d.call, d.call.host, d.call.rooms, swap);
    return;
  }
  std::string room = cmd_arg(d.call, 0);
  if (d.call.node.index == -1) {
    refuse(d.call, "I don't know you");
    netlog_event(d.call.host, as_notice(kEvRequestNotShared), "%s", room.c_str());
  } else {
    refuse(d.call, "Strange problem");
    netlog_event(d.call.host, as_notice(kEvRoomRefusedPw), "%s", room.c_str());
  }
}

void on_password(Dispatcher& d) {
  if (d.call.node.index != -1) {
    d.validated = !d.wrong_certificate && equal_nocase(cmd_arg(d.call, 0), d.call.node.rec.expect_pw().c_str());
    if (!d.validated) {
      ++d.refused;
      if (!d.wrong_certificate) {
        post_notice(d.call.host, kNoticeBadPassword, "Bad network password from " + d.call.node.rec.name());
      }
    }
  }
  accept(d.call);
}

// A node the phone book pins to a certificate is that node only on a connection that presented
// it; any other is held to have given a bad password, whatever password it sends.
bool wrong_certificate(Call& call) {
  const NodeRecord& node = call.node.rec;
  std::string pin = com_pinned_peer(call.line(), node.dial_string(), node.id());
  if (pin.empty() || peer_matches(pin, com_peer_certificate(call.line()))) return false;
  netlog_event(call.host, as_notice(kEvText), "Bad network password from %s: not its certificate",
               node.name().c_str());
  return true;
}

// Commands whose answer is a receipt on this side.
bool starts_receipt(int code) {
  switch (code) {
    case NET_MAIL:
    case NET_ROUTE_MAIL:
    case NET_ROOM:
    case NET_ROOM_SWAP:
    case NET_SEND_FILE:
    case NET_SEND_FILE_PROTO: return true;
    default: return false;
  }
}

// No receipt starts once the disk's free space is down to the reserve: what is left there is for
// the table file and the duplicate table at exit. The caller keeps what it would have sent.
bool refused_for_space(Call& call, int code) {
  std::string work = net_path(call.host, "");
  if (!starts_receipt(code) || receipt_allowance(call.host, work) > 0) return false;
  refuse(call, "Not enough disk space");
  netlog_event(call.host, as_notice(kEvText), "Disk space down to the reserve (%lld KB free): command %d refused",
               free_kilobytes(work), code);
  return true;
}

// Handles one command; false once the call (or the reversed phase) is over.
bool dispatch(Dispatcher& d, int code) {
  if (refused_for_space(d.call, code)) return true;
  switch (code) {
    case NET_END: on_end(d); return false;
    case NET_MAIL: on_mail(d); break;
    case NET_CHECK_MAIL: on_check_mail(d); break;
    case NET_REVERSE: on_reverse(d); break;
    case NET_SEND_FILE:
    case NET_SEND_FILE_PROTO: on_send_file(d, code); break;
    case NET_YMODEM: on_ymodem(d.call); break;
    case NET_FILE_REQ: on_file_req(d.call); break;
    case NET_ROUTE_MAIL: rcv_route_mail(d.call, d.call.host); break;
    case NET_ROOM: on_room(d, false); break;
    case NET_ROOM_SWAP: on_room(d, true); break;
    case NET_PASSWORD: on_password(d); break;
    default:
      netlog_event(d.call.host, kEvBadCommand, "%d", code);
      refuse(d.call, "Sorry, dunno how to!");
      break;
  }
  return true;
}

}  // namespace

void check_room_buf(Host& host, int base) {
  unsigned b = static_cast<unsigned>(base);
  if (host.cur_room == 1 && host.roombuf.name() != "Mail") room_buf_misnamed(host, "mail", b + 5);
  if (host.cur_room == 2 && host.roombuf.name() != "Aide") room_buf_misnamed(host, "aide", b + 6);
}

bool get_net_id(Call& call) {
  get_net_cmd(call);
  com_end_answer_limit(call.line());
  const char* id_at = reinterpret_cast<const char*>(call.cmd_buf);
  size_t id_length = std::strlen(id_at);  // call.cmd_buf always ends in a NUL
  std::string id = cut(id_at);
  std::string name = id_length + 1 < kCmdBufSize ? cut(id_at + id_length + 1) : std::string();
  call.node_name = name;
  call.host.call_node_name = call.node_name;
  if (id.empty() || name.empty()) {
    netlog_event(call.host, as_notice(kEvBadId), "=%s=%s=", name.c_str(), id.c_str());
    modem_hangup(call.line(), call.host);
    return false;
  }
  std::string label;
  if (find_node(call.host, call.node, id) != -1) {
    netlog_event(call.host, kEvCallFrom, "%s (%s)", name.c_str(), id.c_str());
    label = name;
  } else {
    call.node.rec.clear();  // nothing of the records compared on the way stays current
    netlog_event(call.host, as_notice(kEvCallFromNew), "%s (%s)", name.c_str(), id.c_str());
    label = "*" + name;
  }
  calllog_event(call.host, kCallFrom, label);
  call.today_day = today();
  return true;
}

void do_rcv_cmds(Call& call, bool reversed) {
  Dispatcher d{call};
  d.reversed = reversed;
  d.wrong_certificate = !reversed && call.node.index != -1 && wrong_certificate(call);
  d.validated = call.node.index != -1 && call.node.rec.expect_pw().empty() && !d.wrong_certificate;
  for (;;) {
    check_room_buf(call.host, 0x330);
    KVN_DEBUG_EVENT(call.host, kDebugXymodem, "%s", "get_net_cmd(call)");
    get_net_cmd(call);
    check_room_buf(call.host, 0x340);
    int code = call.cmd_buf[0];
    KVN_DEBUG_EVENT(call.host, kDebugXymodem, "do_rcv_cmds cmd=%d", code);
    if (!com_carrier(call.line())) code = NET_END;
    unsigned long refusals = refusals_sent(call);
    if (!dispatch(d, code)) return;
    d.refused += static_cast<unsigned>(refusals_sent(call) - refusals);
    if (d.refused >= kMaxRefusedCommands && com_carrier(call.line())) {
      // The next receipt finds the line gone and ends the call as on carrier loss.
      netlog_event(call.host, as_notice(kEvText), "%u commands refused: hung up", d.refused);
      modem_hangup(call.line(), call.host);
    }
  }
}

void answer_net_call(Call& call) {
  netlog_call_begin(call.host);
  if (get_net_id(call)) {
    if (call.before_exchange && !call.before_exchange(call)) {
      modem_hangup(call.line(), call.host);
    } else {
      do_rcv_cmds(call, false);
    }
    calllog_event(call.host, kCallEnded, "");
  }
  netlog_call_end(call.host);
}

}  // namespace kvn
