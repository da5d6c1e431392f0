// The delivery check on the calling side: each record of the other side's check file becomes a
// rejection notice in the local author's mailbox.
#include <cstdio>
#include <string>

#include "common/host.h"
#include "common/bytes.h"
#include "common/netlog.h"
#include "common/tables.h"
#include "common/text.h"
#include "common/timekeeping.h"
#include "mail/mail.h"
#include "msgbase/msgfile.h"
#include "msgbase/netformat.h"
#include "msgbase/notice.h"
#include "common/nodes.h"
#include "platform/platform.h"
#include "exchange/command.h"
#include "exchange/exchange.h"
#include "transfer/xmodem.h"

namespace kvn {

namespace {

constexpr int kPad = 0x1A;
constexpr size_t kWrittenSize = 64;  // the date and time text, read and not used

// The next record's reason byte; 0 or -1 ends the file.
int next_reason(NetFile& f) {
  int c;
  do {
    c = net_getc(f);
  } while (c == kPad);
  return c;
}

void reject_notice(Host& host, const NodeRecord& from, NetFile& f, int reason) {
  MessageRecord& m = host.msgbuf;
  clear_message(m);
  read_net_field(m.author, f, sizeof m.author);
  read_net_field(m.to, f, sizeof m.to);
  char written[kWrittenSize];
  read_net_field(written, f, sizeof written);
  UserLogRecord user_log;
  int user = find_user(host, false, m.author, sizeof m.author, user_log);
  if (user < 0) return;  // no unique local author: nobody to tell
  std::snprintf(m.text, sizeof m.text, "Your message to %s@%s was rejected because %s", m.to,
                from.name().c_str(), reject_reason_text(reason).c_str());
  std::string recipient = equal_nocase(m.author, "sysop") ? host.cfg.sysop() : std::string(m.author);
  copy_cstr(m.to, sizeof m.to, recipient.c_str());
  copy_cstr(m.author, sizeof m.author, kNoticeAuthor);
  DateTime t = now();
  m.date = day_number(t.year, t.month, t.day);
  m.time = time_code(t.hour, t.minute, t.second);
  store_mail(host, user_log, user);
}

}  // namespace

std::string reject_reason_text(int reason) {
  switch (reason) {
    case kRejectUnknown: return "the user is unknown.";
    case kRejectInternal: return "of a bug!";
    case kRejectFull: return "the users mailbox is full.";
    default: {
      char text[32];
      std::snprintf(text, sizeof text, "of strangeness (%d).", reason);
      return text;
    }
  }
}

void read_check_file(Host& host, const NodeRecord& from, const std::string& path) {
  NetFile f;
  if (!open_net_file(f, path)) {
    netlog_event(host, kEvOpenFailed, "%s", "");
    return;
  }
  for (int reason = next_reason(f); reason > 0; reason = next_reason(f)) reject_notice(host, from, f, reason);
  close_net_file(f);
  remove_file(path);
  post_pending_notices(host);
  netlog_event(host, kEvCheckMailDone);
}

void check_mail(Call& call, Host& host) {
  if (!send_net_cmd(call, true, compose_cmd(call, NET_CHECK_MAIL))) {
    netlog_event(host, kEvCheckMailBad, "%s", reply_text(call));
    return;
  }
  std::string path = received_check_path(host, call.node.index);
  if (LineResult got = rcv_block_file(call.xfer, path); !got) {
    netlog_event(host, kEvRcvMailFailed);
    report_failure(call.xfer, LineStage::service, got);
    // A check cut off is not read later: the next call brings no check for a batch already sent.
    remove_file(path);
    return;
  }
  read_check_file(host, call.node.rec, path);
}

}  // namespace kvn
