// Start-up and the networker's ends of a run.
#include "common/host.h"
#include "networker/networker.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "common/hostfiles.h"
#include "common/netconfig.h"
#include "common/netlog.h"
#include "common/nodes.h"
#include "common/tables.h"
#include "exchange/command.h"
#include "files/receipt.h"
#include "msgbase/msgfile.h"
#include "mail/mail.h"
#include "mail/route.h"
#include "msgbase/notice.h"
#include "platform/platform.h"
#include "protocol/call_setup.h"
#include "rooms/rooms.h"
#include "rooms/vortex.h"
#include "serial/driver.h"
#include "serial/line.h"
#include "serial/modem.h"
#include "transfer/xmodem.h"

namespace kvn {

namespace {

constexpr uint8_t kRunnerMarker = 3;
constexpr unsigned kModemAnswerTenths = 30;

// The host may have stored in its rooms while we ran (krvnroom.sys is shared; the table file was
// not there to update): the entries of those rooms go back in step with their records, not as
// this run last saw them. Rooms nobody stored in are left as loaded.
void refresh_room_table(Host& host) {
  for (size_t n = 0; n < host.roomtab.size(); ++n) {
    RoomRecord r;
    if (!read_exact_at(host.files.room, n * RoomRecord::kSize, r.data(), RoomRecord::kSize)) continue;
    int count = r.msg_count();
    if (!(r.flags() & kRoomInUse) || count < 1 || count > RoomRecord::kMaxMsgs) continue;
    uint32_t newest = 0;
    for (int i = 0; i < count; ++i) newest = std::max(newest, r.msg(i).number);
    if (newest == host.roomtab[n].newest() && r.high() == host.roomtab[n].high()) continue;
    host.roombuf = r;
    host.cur_room = static_cast<int>(n);
    note_room(host);
  }
}

void open_net_log(Host& host) {
  std::string path = net_path(host, "netlog.sys");
  host.files.netlog = open_with_retries(path, OpenMode::update, Share::deny_write);
  if (host.files.netlog < 0) {
    int err = errno;
    say_error("can't open %s, no logging! (%s)\n", path.c_str(), error_text(err).c_str());
  }
}

void open_data_files(Host& host) {
  host.msgs.fd = open_host_file(host_path(host, kMsgFile));
  host.files.room = open_host_file(host_path(host, kRoomFile));
  host.mail.fd = open_host_file(host_path(host, kMailFile));
  host.files.net = open_host_file(host_path(host, kNodeFile));
  host.files.log = open_host_file(host_path(host, kLogFile));
  if (host.cfg.calllog_enabled()) host.files.calllog = open_host_file(host_path(host, kCallLogFile));
}

// Until start-up has begun, an end is the plain one: nothing of the host is open yet.
bool started = false;
// A crash during the exit itself (a failing write of the last event, say) must not run the exit
// a second time over half-closed files.
bool exiting = false;

// The program's own line, as netconfg.inp and the table file name it.
void hang_up_program_line() {
  ComLine line = host_line(default_host());
  modem_hangup(line, default_host());
}

void networker_orderly_end(int code) {
  if (exiting) {
    hang_up_program_line();
    return;
  }
  exiting = true;
  service_notify("STOPPING=1");
  netlog_event(default_host(), kEvNetExit);
  reporting_stop(default_host());
  post_pending_notices(default_host());  // notices held back while a message was being stored
  if (code == 0) refresh_room_table(default_host());
  // Written back while the net log is still open, so that a failed save is in it, not only on
  // the console.
  vtx_save(default_host(), -1);
  if (code == 0) {
    save_tables(default_host(), true);
  } else {
    hang_up_program_line();
  }
  host_files_close(default_host());
}

void networker_crash(unsigned code) {
  char text[16];
  int n = snprintf(text, sizeof text, "%x", code);
  replace_file(host_path(default_host(), "netcrash"), text, static_cast<size_t>(n));
  netlog_event(default_host(), kEvText, "*** NET CRASH %x", code);
  networker_orderly_end(static_cast<int>(code));
}

int end_once(const ProgramEnd& end) {
  if (!started) return plain_program_end(default_host(), end);
  // A run that ends inside a call first stores what the call's share of the net log held back:
  // the events that tell why it ended.
  netlog_call_end(default_host(), false);
  switch (end.reason) {
    case EndReason::crash: networker_crash(end.code); return 0;
    case EndReason::normal: networker_orderly_end(static_cast<int>(end.code)); return 0;
    default: return plain_program_end(default_host(), end);
  }
}

}  // namespace

int networker_line_end(const ProgramEnd& end) {
  if (end.reason == EndReason::crash) {
    char text[16];
    int n = snprintf(text, sizeof text, "%x", end.code);
    replace_file(host_path(default_host(), "netcrash"), text, static_cast<size_t>(n));
    netlog_event(default_host(), kEvText, "*** NET CRASH %x", end.code);
  }
  return end.reason == EndReason::normal ? 0 : 3;
}

void open_host_data(Host& host, bool delete_table) {
  set_notice_sink(host, aide_notice);  // before anything can log an event that is also a notice
  load_tables(host, delete_table);
  host.cfg.set_runner_marker(kRunnerMarker);
  open_net_log(host);
  open_data_files(host);
  read_netconfig(host);
}

void reset_run_state() {
  tables_reset(default_host());
  netconfig_reset(default_host());
  netlog_reset(default_host());
  serial_reset();
  msgbase_reset(default_host());
  notice_reset(default_host());
  vortex_reset(default_host());
  mail_reset(default_host());
}

bool startup() {
  install_signal_handlers();
  keyboard_open();
  started = true;
  open_host_data(default_host(), true);
  reporting_start(default_host());
  vtx_load(default_host());
  route_table_load(default_host());
  fossil_save_vector(default_host(), make_line);
  // Which line this run waits or calls on: a missing KVN_COMn is seen at once, not after a
  // minute of talking to a serial port with no modem.
  std::string line = serial_line_setting(default_host().netconfig.comport);
  if (!line.empty()) say("line: %s\n", line.c_str());
  ComLine program_line = host_line(default_host());
  bool carrier = com_carrier(program_line) != 0;
  if (!carrier) modem_reset(program_line, default_host());
  // A serial port with a modem that does not answer is said at once, not after a dial's wait.
  if (!carrier && line.compare(0, 4, "tty:") == 0 && line.find(",clocal") == std::string::npos &&
      !modem_answers(program_line, default_host(), kModemAnswerTenths)) {
    say_error("No modem answers on %s: nothing came back to AT within %u s (the line of port %d "
              "is KVN_COM%d; see KVNnetworker --help)\n",
              line.c_str(), kModemAnswerTenths / 10, default_host().netconfig.comport,
              default_host().netconfig.comport + 1);
  }
  netlog_event(default_host(), kEvNetStart);
  loaded_table_in_use(default_host());
  read_room(default_host(), 0);
  // A run killed during a receipt left its work directory; the file in it never went whole.
  if (int n = remove_left_receipts(default_host().netcfg.net_dir())) {
    netlog_event(default_host(), kEvText, "Removed %d unfinished receipt%s", n, n == 1 ? "" : "s");
  }
  deliver_left_mail(default_host());
  merge_left_rooms(default_host());
  put_back_taken_routed(default_host());
  lines_take_left_work(default_host());
  return carrier;
}

int networker_end(const ProgramEnd& end) {
  ProgramEnd current = end;
  for (;;) {
    try {
      return program_status(end_once(current));
    } catch (const ProgramEnd& again) {
      current = again;  // the exit's own failure ends the run the same way, once
    }
  }
}

}  // namespace kvn
