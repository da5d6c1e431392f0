// The calling side of private mail: the node's mail list as one transfer.
#include <cstdint>
#include <vector>

#include "common/callstate.h"
#include "common/lists.h"
#include "common/host.h"
#include "common/bytes.h"
#include "common/netlog.h"
#include "common/tables.h"
#include "mail/mail.h"
#include "mail/route.h"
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

// NET_MAIL and the transfer of the list's records; true when the whole list went out.
bool offer_list(Call& call, Host& host, const std::vector<uint8_t>& records) {
  netlog_event(host, kEvMailSendStart);
  if (!send_net_cmd(call, true, compose_cmd(call, NET_MAIL))) {
    netlog_event(host, kEvText, "Mail reply bad (%s)!", reply_text(call));
    return false;
  }
  if (!send_start(call.xfer)) return false;
  int letters = send_mail_records(host, records, transfer_sink(call.xfer));
  if (send_finish(call.xfer) != 1) return false;
  report_moved(host, Moved::letters, true, static_cast<uint64_t>(letters));
  return true;
}

// The host may queue mail for the node while its list goes out, and mark the node's record on
// disk; the record written back from the call's copy keeps such a mark while its list is there.
void keep_waiting_marks(Host& host, CurrentNode& node) {
  NodeRecord disk;
  if (node.index < 0 || !read_exact_at(host.files.net, static_cast<uint64_t>(node.index) * NodeRecord::kSize,
                                       disk.data(), NodeRecord::kSize)) {
    return;
  }
  uint16_t held = node.rec.flags();
  if ((disk.flags() & kNodeMailWaiting) && !(held & kNodeMailWaiting) &&
      file_exists(mail_list_path(host, node.index))) {
    held |= kNodeMailWaiting;
  }
  if ((disk.flags() & kNodeRouteMail) && !(held & kNodeRouteMail) && routed_work_for(host, node.index)) {
    held |= kNodeRouteMail;
  }
  node.rec.set_flags(held);
}

}  // namespace

int send_mail_records(Host& host, const std::vector<uint8_t>& records, NetSink sink) {
  RoomVisit mail_room(host, kMailRoom);
  int letters = 0;
  for (size_t at = 0; at + kMsgLocSize <= records.size(); at += kMsgLocSize) {
    const uint8_t* rec = records.data() + at;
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

int send_mail_list(Host& host, int fd, NetSink sink) {
  std::vector<uint8_t> records;
  uint8_t piece[4096];
  for (long got; (got = read_some(fd, piece, sizeof piece)) > 0;) records.insert(records.end(), piece, piece + got);
  return send_mail_records(host, records, sink);
}

void send_mail(Call& call, Host& host) {
  std::string list = mail_list_path(host, call.node.index);
  // What goes out is the list as read here; records the host appends meanwhile stay for the next
  // call (drop_sent keeps them).
  std::vector<uint8_t> records;
  if (!read_list(list, records)) {
    netlog_event(host, kEvOpenFailed, "%s", list.c_str());
    set_mail_waiting(call.node.rec, false);  // nothing is left to send
  } else if (offer_list(call, host, records)) {
    ListLeft left = drop_sent(list, records);
    if (left == ListLeft::none) set_mail_waiting(call.node.rec, false);
    netlog_event(host, kEvMailSent);
  }
  StoreTurn turn(call);
  keep_waiting_marks(host, call.node);
  save_node(host, call.node, call.node.index);
}

}  // namespace kvn
