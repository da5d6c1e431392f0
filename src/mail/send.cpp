// The calling side of private mail: the node's mail list as one transfer.
#include <cstdint>

#include "common/callstate.h"
#include "common/host.h"
#include "common/bytes.h"
#include "common/netlog.h"
#include "common/tables.h"
#include "mail/mail.h"
#include "msgbase/msgfile.h"
#include "msgbase/netformat.h"
#include "common/nodes.h"
#include "platform/platform.h"
#include "exchange/command.h"
#include "exchange/exchange.h"
#include "transfer/xmodem.h"

namespace kvn {

namespace {

constexpr int kMailRoom = 1;

void set_mail_waiting(NodeRecord& node, bool on) {
  uint16_t flags = node.flags();
  node.set_flags(on ? flags | kNodeMailWaiting : flags & ~kNodeMailWaiting);
}

// NET_MAIL and the transfer of the open list; true when the whole list went out.
bool offer_list(Call& call, Host& host, int& fd) {
  netlog_event(host, kEvMailSendStart);
  if (!send_net_cmd(call, true, compose_cmd(call, NET_MAIL))) {
    netlog_event(host, kEvText, "Mail reply bad (%s)!", reply_text(call));
    return false;
  }
  if (!send_start(call.xfer)) return false;
  int letters = send_mail_list(host, fd, transfer_sink(call.xfer));
  close_file(fd);
  if (send_finish(call.xfer) != 1) return false;
  report_moved(host, Moved::letters, true, static_cast<uint64_t>(letters));
  return true;
}

}  // namespace

int send_mail_list(Host& host, int fd, NetSink sink) {
  RoomVisit mail_room(host, kMailRoom);
  int letters = 0;
  uint8_t rec[kMsgLocSize];
  while (read_some(fd, rec, sizeof rec) == static_cast<long>(sizeof rec)) {
    uint32_t number = get32(rec);
    uint16_t sector = get16(rec + 4);
    msg_find(host.mail, host.msgbuf, number, sector);
    // Number 0 is no message: it is what msg_find leaves when it finds nothing.
    if (number == 0 || host.msgbuf.msgNo != number) {
      netlog_event(host, kEvText, "Can't find mail %lu (%u)", static_cast<unsigned long>(number),
                   static_cast<unsigned>(sector));
      continue;
    }
    send_net_msg(host, host.msgbuf, sink);
    ++letters;
  }
  return letters;
}

void send_mail(Call& call, Host& host) {
  std::string list = mail_list_path(host, call.node.index);
  int fd = open_with_retries(list, OpenMode::read);
  if (fd < 0) {
    netlog_event(host, kEvOpenFailed, "%s", list.c_str());
    set_mail_waiting(call.node.rec, false);  // nothing is left to send
  } else if (offer_list(call, host, fd)) {
    remove_file(list);
    set_mail_waiting(call.node.rec, false);
    netlog_event(host, kEvMailSent);
  }
  close_file(fd);
  StoreTurn turn(call);
  save_node(host, call.node, call.node.index);
}

}  // namespace kvn
