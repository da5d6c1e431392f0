// The answering side of private mail: receiving a batch, delivering it to mailboxes and building
// the delivery check for the caller.
#include <cstdio>
#include <string>

#include "common/callstate.h"
#include "common/host.h"
#include "common/bytes.h"
#include "common/netlog.h"
#include "common/tables.h"
#include "common/text.h"
#include "common/timekeeping.h"
#include "exchange/exchange.h"
#include "mail/delivered.h"
#include "mail/mail.h"
#include "mail/route.h"
#include "msgbase/msgfile.h"
#include "msgbase/netformat.h"
#include "msgbase/notice.h"
#include "msgbase/store.h"
#include "platform/platform.h"
#include "transfer/xmodem.h"

namespace kvn {

namespace {

constexpr int kMailRoom = 1;

// The recipient as the check record names it: "sysop" is the sysop, a user found by part of the
// name is named in full. The user's record is then in `record`; -1 or -2 when there is none.
int find_recipient(Host& host, UserLogRecord& record) {
  MessageRecord& m = host.msgbuf;
  if (equal_nocase(m.to, "sysop")) copy_cstr(m.to, sizeof m.to, host.cfg.sysop().c_str());
  return find_user(host, false, m.to, sizeof m.to, record);
}

// 0 when delivered, else the reason for the check file.
int deliver_one(Host& host) {
  UserLogRecord user_log;
  int user = find_recipient(host, user_log);
  if (user < 0) return kRejectUnknown;
  if (!mailbox_has_room(host, user_log)) return kRejectFull;
  // A mail file that cannot take the message: the author hears of it rather than nothing.
  return store_mail(host, user_log, user) ? 0 : kRejectInternal;
}

void add_check_record(Host& host, std::string& out, int reason) {
  const MessageRecord& m = host.msgbuf;
  int h, mi, s;
  split_time_code(m.time, h, mi, s);
  char written[48];
  std::snprintf(written, sizeof written, "%s %d:%02d", format_date(m.date).c_str(), h, mi);
  out += static_cast<char>(reason);
  out.append(m.author).append(1, '\0');
  out.append(m.to).append(1, '\0');
  out.append(written).append(1, '\0');
}

// Who sent the batch, for the net log: the node of the latest call, as the net log names it.
std::string sender_name(const Host& host) { return host.call_node_name.empty() ? std::string("?") : host.call_node_name; }

void deliver_batch(Host& host, std::string* check) {
  std::string path = received_mail_path(host);
  NetFile f;
  if (!open_net_file(f, path)) {
    netlog_event(host, kEvOpenFailed, "%s", path.c_str());
    return;
  }
  DeliveredLetters delivered;
  delivered.load(host);
  std::vector<uint8_t> raw;
  f.capture = &raw;
  int letters = 0, again = 0;
  for (; read_net_msg(host, f, host.msgbuf); raw.clear()) {
    ++letters;
    uint64_t digest = letter_digest("M", raw);
    int reason = 0;
    if (delivered.seen(digest, reason)) {
      // Delivered before: its check record, if it had one, comes back as it was.
      ++again;
      if (reason && check) {
        UserLogRecord unused;
        find_recipient(host, unused);  // names the recipient in full, as the first check record did
        add_check_record(host, *check, reason);
      }
      continue;
    }
    reason = deliver_one(host);
    delivered.add(host, digest, reason);
    if (reason && check) add_check_record(host, *check, reason);
  }
  close_net_file(f);
  report_moved(host, Moved::letters, false, static_cast<uint64_t>(letters));
  if (again) {
    netlog_event(host, kEvText, "%d of %d letters from %s delivered before, not again", again, letters,
                 sender_name(host).c_str());
  }
}

// Delivers mail.$$$ and deletes it. The batch is stored in room 1 as a whole, not room by room
// per message.
void deliver_received(Host& host, std::string* check) {
  {
    RoomVisit mail_room(host, kMailRoom);
    deliver_batch(host, check);
  }
  remove_file(received_mail_path(host));
}

// A batch waits unchecked as another comes: delivered as at its check, the records kept for
// the check still to come.
void keep_check_of_waiting_batch(Host& host, ReceivedMail& mail) {
  mail.batch_waiting = false;
  deliver_received(host, &mail.kept_checks);
  post_pending_notices(host);
}

// Whole or not at all: a check cut short would be taken for a complete one.
bool write_check_file(Host& host, int fd, const std::string& records) {
  bool ok = write_all(fd, records.data(), records.size());
  close_file(fd);
  if (!ok) netlog_event(host, kEvText, "can't write %s", check_file_path(host).c_str());
  return ok;
}

}  // namespace

void mail_reset(Host& host) { route_table_reset(host); }

bool rcv_mail(Call& call, Host& host) {
  if (call.mail.batch_waiting) {
    StoreTurn turn(call);
    keep_check_of_waiting_batch(host, call.mail);
  }
  if (LineResult got = rcv_block_file(call.xfer, received_mail_path(host), [&call](bool opened) { receive_reply(call, opened); }); !got) {
    netlog_event(host, kEvRcvMailFailed);
    report_failure(call.xfer, LineStage::service, got);
    // The sender keeps its list and sends it again; the part received here is never delivered.
    remove_file(received_mail_path(host));
    return false;
  }
  call.mail.batch_waiting = true;
  return true;
}

void deliver_mail(Host& host, ReceivedMail& mail, bool with_check) {
  // Nothing waits when the batch of this check was delivered already, its records kept.
  bool waiting = mail.batch_waiting || mail.kept_checks.empty() || file_exists(received_mail_path(host));
  mail.batch_waiting = false;
  mail.check_made = false;
  int check_fd = -1;
  if (with_check) {
    check_fd = open_with_retries(check_file_path(host), OpenMode::create);
    if (check_fd < 0) netlog_event(host, kEvOpenFailed, "%s", check_file_path(host).c_str());
  }
  std::string records;
  if (with_check) records.swap(mail.kept_checks);
  if (waiting) deliver_received(host, check_fd >= 0 ? &records : nullptr);
  if (check_fd >= 0) {
    records += '\0';
    mail.check_made = write_check_file(host, check_fd, records);
  }
  post_pending_notices(host);
}

void forget_kept_checks(ReceivedMail& mail) { mail.kept_checks.clear(); }

void deliver_left_mail(Host& host) {
  if (!file_exists(received_mail_path(host))) return;
  netlog_event(host, kEvText, "%s", "Delivering mail left by the last run");
  ReceivedMail left;  // no call: nothing of one is kept
  deliver_mail(host, left, false);
}

void send_check_file(Call& call, Host& host) {
  std::string path = check_file_path(host);
  if (call.mail.check_made) {
    call.mail.check_made = false;
    send_file(call.xfer, path);
    remove_file(path);
    return;
  }
  // No check could be made: the caller waits for one all the same, and an empty one tells it
  // that nothing comes back.
  if (!send_start(call.xfer)) return;
  send_byte(call.xfer, 0);
  send_finish(call.xfer);
}

}  // namespace kvn
