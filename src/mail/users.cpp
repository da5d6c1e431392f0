// Finding a local user by name or number, and storing mail in a user's mailbox.
#include <cstdlib>
#include <cstring>

#include "common/host.h"
#include "common/bytes.h"
#include "common/tables.h"
#include "common/text.h"
#include "mail/mail.h"
#include "msgbase/msgfile.h"
#include "msgbase/userlog.h"
#include "msgbase/store.h"

namespace kvn {

namespace {

constexpr int kMailRoom = 1;
constexpr size_t kMaxRecordDigits = 4;

bool logtab_holds(Host& host, int n) {
  for (const LogTabEntry& e : host.logtab) {
    if (e.in_use() && e.log_record() == n) return true;
  }
  return false;
}

// On success the digits in name are replaced by the user's name. The length check precedes atoi
// and bounds the number at 9999: "0007" finds record 7, "00007" is refused. record may already be
// overwritten when -1 is returned.
int find_by_number(Host& host, char* name, size_t size, UserLogRecord& record) {
  if (std::strlen(name) > kMaxRecordDigits) return -1;
  int n = std::atoi(name);  // the empty name is record 0
  if (n >= host.cfg.maxlogtab()) return -1;
  log_read(host, record, n);
  if (!record.in_use() || !logtab_holds(host, n)) return -1;
  copy_cstr(name, size, record.name().c_str());
  return n;
}

// A negative n becomes a huge size_t, so the one bounds test covers both ends and yields an empty
// name.
std::string user_name_at(Host& host, int n) {
  size_t i = static_cast<size_t>(n);
  return i < host.user_names.size() ? host.user_names[i].name() : std::string();
}

}  // namespace

int find_user(Host& host, bool exact, char* name, size_t size, UserLogRecord& record) {
  if (all_digits(name)) return find_by_number(host, name, size, record);
  int result = -1;
  int partial = 0;
  for (const LogTabEntry& e : host.logtab) {
    if (!e.in_use()) continue;
    std::string user = user_name_at(host, e.log_record());
    if (!exact && !find_nocase(user.c_str(), name)) continue;
    if (equal_nocase(user.c_str(), name)) {
      result = e.log_record();
      // An exact match discards the partial hits counted before it; otherwise two of them would
      // turn it into -2 below.
      partial = 0;
      break;
    }
    if (!exact) {
      result = e.log_record();
      ++partial;
    }
  }
  // Two partial hits return -2 with name and record untouched; a single one is accepted like an
  // exact match.
  if (!exact && partial > 1) return -2;
  if (result != -1) {
    log_read(host, record, result);
    copy_cstr(name, size, record.name().c_str());
  }
  return result;
}

bool store_mail(Host& host, UserLogRecord& record, int user) {
  RoomVisit mail_room(host, kMailRoom);
  copy_cstr(host.msgbuf.room, sizeof host.msgbuf.room, "Mail");
  bool stored = msg_store(host, host.mail, host.msgbuf);
  // Linked only after a successful store, and while the mail room is still current; mail_room
  // restores the previous room on return.
  if (stored) msg_link(host, host.mail, host.msgbuf, &record, user);
  return stored;
}

}  // namespace kvn
