// Stores messages without end into a host directory as the networker stores what a call brought:
// the tables loaded (and the table file set aside) as at start-up, then, over and over, a message
// into room "Chat", a letter into the mailbox of user 1 and a notice into the Aide room, each
// through msg_store and msg_link. Texts are "room N", "mail N" and "notice N". The kill runs
// (kill_run_test.cpp) end it with SIGKILL at random moments. Once the table file is set aside it
// writes one byte to its standard output, so a kill timed from there always finds a host in use
// however long the start took.
//
//   helper_store_loop HOSTDIR
#include <cstdio>
#include <string>
#include <unistd.h>

#include "common/host.h"
#include "common/bytes.h"
#include "common/hostfiles.h"
#include "common/netlog.h"
#include "common/tables.h"
#include "common/timekeeping.h"
#include "msgbase/msgfile.h"
#include "msgbase/userlog.h"
#include "msgbase/notice.h"
#include "msgbase/store.h"
#include "networker/networker.h"

namespace {

constexpr int kChat = 3;
constexpr int kMailRoom = 1;
constexpr int kUser = 1;

void fill(const std::string& text) {
  using namespace kvn;
  clear_message(default_host().msgbuf);
  copy_cstr(default_host().msgbuf.author, sizeof default_host().msgbuf.author, "Loop");
  copy_cstr(default_host().msgbuf.text, sizeof default_host().msgbuf.text, text.c_str());
  copy_cstr(default_host().msgbuf.room, sizeof default_host().msgbuf.room, default_host().roombuf.name().c_str());
  default_host().msgbuf.date = today();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kvn;
  if (argc != 2 || chdir(argv[1]) != 0) {
    std::fprintf(stderr, "usage: helper_store_loop HOSTDIR\n");
    return 2;
  }
  set_console_stream(fopen("/dev/null", "w"));
  open_host_data(default_host(), true);
  loaded_table_in_use(default_host());
  if (write(STDOUT_FILENO, "+", 1) != 1) return 2;
  for (unsigned long n = 1;; ++n) {
    read_room(default_host(), kChat);
    fill("room " + std::to_string(n));
    if (msg_store(default_host(), cur_file(default_host()), default_host().msgbuf)) msg_link(default_host(), cur_file(default_host()), default_host().msgbuf, nullptr, -1);
    read_room(default_host(), kMailRoom);
    UserLogRecord user_log;
    log_read(default_host(), user_log, kUser);
    if (mailbox_has_room(default_host(), user_log)) {
      fill("mail " + std::to_string(n));
      copy_cstr(default_host().msgbuf.to, sizeof default_host().msgbuf.to, user_log.name().c_str());
      if (msg_store(default_host(), cur_file(default_host()), default_host().msgbuf)) msg_link(default_host(), cur_file(default_host()), default_host().msgbuf, &user_log, kUser);
    }
    read_room(default_host(), kChat);
    aide_notice(default_host(), "notice " + std::to_string(n));
  }
}
