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

bool logtab_holds(int n) {
  for (const LogTabEntry& e : default_host().logtab) {
    if (e.in_use() && e.log_record() == n) return true;
  }
  return false;
}

int find_by_number(char* name, size_t size, UserLogRecord& record) {
  if (std::strlen(name) > kMaxRecordDigits) return -1;
  int n = std::atoi(name);  // the empty name is record 0
  if (n >= default_host().cfg.maxlogtab()) return -1;
  log_read(default_host(), record, n);
  if (!record.in_use() || !logtab_holds(n)) return -1;
  copy_cstr(name, size, record.name().c_str());
  return n;
}

std::string user_name_at(int n) {
  size_t i = static_cast<size_t>(n);
  return i < default_host().user_names.size() ? default_host().user_names[i].name() : std::string();
}

}  // namespace

int find_user(bool exact, char* name, size_t size, UserLogRecord& record) {
  if (all_digits(name)) return find_by_number(name, size, record);
  int result = -1;
  int partial = 0;
  for (const LogTabEntry& e : default_host().logtab) {
    if (!e.in_use()) continue;
    std::string user = user_name_at(e.log_record());
    if (!exact && !find_nocase(user.c_str(), name)) continue;
    if (equal_nocase(user.c_str(), name)) {
      result = e.log_record();
      partial = 0;
      break;
    }
    if (!exact) {
      result = e.log_record();
      ++partial;
    }
  }
  if (!exact && partial > 1) return -2;
  if (result != -1) {
    log_read(default_host(), record, result);
    copy_cstr(name, size, record.name().c_str());
  }
  return result;
}

bool store_mail(UserLogRecord& record, int user) {
  RoomVisit mail_room(default_host(), kMailRoom);
  copy_cstr(default_host().msgbuf.room, sizeof default_host().msgbuf.room, "Mail");
  bool stored = msg_store(default_host(), cur_file(default_host()), default_host().msgbuf);
  if (stored) msg_link(default_host(), cur_file(default_host()), default_host().msgbuf, &record, user);
  return stored;
}

}  // namespace kvn
