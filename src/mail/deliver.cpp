// The answering side of private mail: receiving a batch, delivering it to mailboxes and building
// the delivery check for the caller.
#include <cstdio>
#include <string>

#include "common/bytes.h"
#include "common/netlog.h"
#include "common/tables.h"
#include "common/text.h"
#include "common/timekeeping.h"
#include "exchange/exchange.h"
#include "mail/mail.h"
#include "mail/route.h"
#include "msgbase/msgfile.h"
#include "msgbase/netformat.h"
#include "msgbase/notice.h"
#include "msgbase/store.h"
#include "platform/platform.h"
#include "serial/modem.h"
#include "transfer/xmodem.h"

namespace kvn {

namespace {

constexpr int kMailRoom = 1;

bool batch_waiting = false;  // mail.$$$ holds a whole batch not yet delivered
bool check_made = false;     // mail.chk holds the check of the last delivery

// 0 when delivered, else the reason for the check file.
int deliver_one() {
  MessageRecord& m = msgbuf;
  if (equal_nocase(m.to, "sysop")) copy_cstr(m.to, sizeof m.to, cfg.sysop().c_str());
  UserLogRecord user_log;
  int user = find_user(false, m.to, sizeof m.to, user_log);
  if (user < 0) return kRejectUnknown;
  if (!mailbox_has_room(user_log)) return kRejectFull;
  // A mail file that cannot take the message: the author hears of it rather than nothing.
  return store_mail(user_log, user) ? 0 : kRejectInternal;
}

void add_check_record(std::string& out, int reason) {
  const MessageRecord& m = msgbuf;
  int h, mi, s;
  split_time_code(m.time, h, mi, s);
  char written[48];
  std::snprintf(written, sizeof written, "%s %d:%02d", format_date(m.date), h, mi);
  out += static_cast<char>(reason);
  out.append(m.author).append(1, '\0');
  out.append(m.to).append(1, '\0');
  out.append(written).append(1, '\0');
}

void deliver_batch(std::string* check) {
  std::string path = received_mail_path();
  NetFile f;
  if (!open_net_file(f, path)) {
    netlog_event(kEvOpenFailed, "%s", path.c_str());
    return;
  }
  while (read_net_msg(f)) {
    int reason = deliver_one();
    if (reason && check) add_check_record(*check, reason);
  }
  close_net_file(f);
}

// Whole or not at all: a check cut short would be taken for a complete one.
bool write_check_file(int fd, const std::string& records) {
  bool ok = write_all(fd, records.data(), records.size());
  close_file(fd);
  if (!ok) netlog_event(kEvText, "can't write %s", check_file_path().c_str());
  return ok;
}

}  // namespace

void mail_reset() {
  batch_waiting = false;
  check_made = false;
  route_table_reset();
}

bool rcv_mail() {
  if (batch_waiting) deliver_mail(false);
  if (!rcv_block_file(received_mail_path(), receive_reply)) {
    netlog_event(kEvRcvMailFailed);
    modem_hangup();
    // The sender keeps its list and sends it again; the part received here is never delivered.
    remove_file(received_mail_path());
    return false;
  }
  batch_waiting = true;
  return true;
}

void deliver_mail(bool with_check) {
  batch_waiting = false;
  check_made = false;
  int check_fd = -1;
  if (with_check) {
    check_fd = open_with_retries(check_file_path(), OpenMode::create);
    if (check_fd < 0) netlog_event(kEvOpenFailed, "%s", check_file_path().c_str());
  }
  std::string records;
  // The batch is stored in room 1 as a whole, not room by room per message.
  {
    RoomVisit mail_room(kMailRoom);
    deliver_batch(check_fd >= 0 ? &records : nullptr);
  }
  remove_file(received_mail_path());
  if (check_fd >= 0) {
    records += '\0';
    check_made = write_check_file(check_fd, records);
  }
  post_pending_notices();
}

void deliver_left_mail() {
  if (!file_exists(received_mail_path())) return;
  netlog_event(kEvText, "%s", "Delivering mail left by the last run");
  deliver_mail(false);
}

void send_check_file() {
  std::string path = check_file_path();
  if (check_made) {
    check_made = false;
    send_file(path);
    remove_file(path);
    return;
  }
  // No check could be made: the caller waits for one all the same, and an empty one tells it
  // that nothing comes back.
  if (!send_start()) return;
  send_byte(0);
  send_finish();
}

}  // namespace kvn
