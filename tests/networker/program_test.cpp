// The networker as a program, run in a host directory of its own.
#include <gtest/gtest.h>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/host.h"
#include "common/host_fixture.h"
#include "common/timekeeping.h"
#include "msgbase/msgfile.h"
#include "msgbase/netformat.h"
#include "tools/hostkit/hostkit.h"

namespace kvn {
namespace {

using test::bin;
using test::read_file;

// KVNnetworker started with `arg`, its standard output (and its standard error, `with_errors`) into a
// pipe whose read end goes into `out`; `com1`, when given, its KVN_COM1. -1 when no pipe was made.
pid_t start_networker_piped(const char* arg, int& out, bool with_errors, const std::string& com1 = "") {
  int outp[2];
  if (pipe(outp) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outp[1], 1);
    if (with_errors) dup2(outp[1], 2);
    close(outp[0]);
    if (!com1.empty()) setenv("KVN_COM1", com1.c_str(), 1);
    execl(test::bin("KVNnetworker").c_str(), "KVNnetworker", arg, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(outp[1]);
  out = outp[0];
  return pid;
}

class NetworkerProgram : public ::testing::Test {
 protected:
  // The line: the virtual modem on a port of the system's choosing, idle (no carrier).
  void SetUp() override { setenv("KVN_COM1", "tcp:listen=127.0.0.1:0", 1); }
  // A host made by the host kit, with two nodes that have nothing waiting.
  void make(const HostOptions& o = small_host(), const std::string& extra_config = "") {
    hostkit_init(dir.path(), o);
    hostkit_add_node(dir.path(), "1-555-0200", "Beta");
    hostkit_add_node(dir.path(), "1-555-0300", "Gamma");
    if (!extra_config.empty()) {
      test::write_file("net/netconfg.inp", read_file("net/netconfg.inp") + extra_config);
    }
    table = read_file(kTableFile);
  }
  static HostOptions small_host() {
    HostOptions o;
    o.maxlogrec = 64;
    return o;
  }
  int run(std::vector<std::string> args) {
    args.insert(args.begin(), bin("KVNnetworker"));
    return test::run_capture(args, dir.path(), out);
  }
  std::string netlog() { return read_file("net/netlog.sys"); }
  // The records of the log, one line each, for failure messages.
  std::string log_lines() {
    std::string log = netlog(), lines;
    for (size_t i = 0; 2 + 69 * (i + 1) <= log.size(); ++i) lines += format_log_record(test::log_slot(log, i));
    return lines;
  }
  // Where the table given back differs from the one loaded, besides the runner marker and the
  // room table entry of `room` (a room whose newest message the run changed), or "".
  std::string table_changes(int room = -1) {
    std::string now = read_file(kTableFile);
    if (now.size() != table.size()) return "size " + std::to_string(now.size());
    size_t room_at = 12 + 854 + 1493 + 128 + cfg_maxlogtab() * 5 + 34 * static_cast<size_t>(room);
    for (size_t i = 0; i < now.size(); ++i) {
      if (now[i] == table[i] || i == 12) continue;
      if (room >= 0 && i >= room_at && i < room_at + 34) continue;
      return "byte " + std::to_string(i);
    }
    return now[12] == 3 ? "" : "runner marker not set";
  }
  // The newest record of the log (the ring does not wrap in these runs).
  NetLogRecord last_record() {
    std::string log = netlog();
    return test::log_slot(log, test::log_index(log) - 1);
  }
  bool logged(int type, const std::string& text) {
    std::string log = netlog();
    for (int i = 0; i < test::log_index(log); ++i) {
      NetLogRecord r = test::log_slot(log, i);
      if (r.type() == type && r.text() == text) return true;
    }
    return false;
  }
  size_t cfg_maxlogtab() { return get16(reinterpret_cast<const uint8_t*>(table.data()) + 12 + 840); }
  test::ScratchDir dir;
  std::string table;
  std::string out;
};

TEST_F(NetworkerProgram, CalloutGivesTheTableBack) {
  make();
  ASSERT_EQ(run({"callout"}), 0) << out;
  EXPECT_EQ(out.rfind("\nKorvane-86e KVNnetworker 1.08(1)\n", 0), 0u) << out;
  std::string log = netlog();
  EXPECT_EQ(test::log_slot(log, 0).type(), 1) << out;
  EXPECT_EQ(test::log_slot(log, 1).type(), 32);
  EXPECT_EQ(test::log_index(log), 2);
  EXPECT_EQ(table_changes(), "");
  EXPECT_NE(out.find("Net start\n"), std::string::npos);
  EXPECT_NE(out.find("Net exit\n"), std::string::npos);
}

// A run killed during a receipt leaves its work directories in the net directory; the next start
// removes them with the partial files in them, and nothing else.
TEST_F(NetworkerProgram, StartRemovesTheReceiptsAKilledRunLeft) {
  make();
  for (const char* d : {"net/.kvn-rcv-Ab12Cd", "net/.kvn-zm-Xy34Zw", "net/keep"}) {
    ASSERT_EQ(mkdir(d, 0755), 0) << d;
    test::write_file(std::string(d) + "/gift.dat", "half a file");
  }
  ASSERT_EQ(run({"callout"}), 0) << out;
  EXPECT_FALSE(file_exists("net/.kvn-rcv-Ab12Cd"));
  EXPECT_FALSE(file_exists("net/.kvn-zm-Xy34Zw"));
  EXPECT_EQ(read_file("net/keep/gift.dat"), "half a file");
  EXPECT_TRUE(logged(40, "Removed 2 unfinished receipts")) << log_lines();
}

// A line of a run with several lines, killed mid-call, left a batch it had acknowledged and a room's
// messages in its own folder, and routed files it had taken to send: the next start, with one line
// or more, delivers and merges them as it does the net directory's own, and puts the routed files
// back (before what another line held there since).
TEST_F(NetworkerProgram, StartTakesUpWhatALineOfAKilledRunLeftInItsFolder) {
  make();
  hostkit_add_user(dir.path(), "Ann");
  int chat = hostkit_add_room(dir.path(), "Chat");
  ASSERT_EQ(mkdir("net/line2", 0700), 0);
  std::string bytes;
  NetSink collect = [&bytes](const uint8_t* data, size_t n) {
    bytes.append(reinterpret_cast<const char*>(data), n);
    return 1;
  };
  for (const char* to : {"Ann", ""}) {
    MessageRecord& m = default_host().msgbuf;
    clear_message(m);
    copy_cstr(m.to, sizeof m.to, to);
    copy_cstr(m.author, sizeof m.author, "Bea");
    copy_cstr(m.text, sizeof m.text, *to ? "a letter left on line 2" : "news left on line 2");
    copy_cstr(m.nodeName, sizeof m.nodeName, "Beta");
    copy_cstr(m.orig_id, sizeof m.orig_id, "1-555-0200");
    m.date = day_number(126, 12, 24);
    m.time = time_code(9, 15, 0);
    bytes.clear();
    send_net_msg(default_host(), m, collect);
    char room[16];
    std::snprintf(room, sizeof room, "msg.%03d", chat);
    test::write_file(*to ? "net/line2/mail.$$$" : std::string("net/line2/") + room, bytes);
  }
  test::write_file("net/line2/.kvn-send-001002.rtl", "taken on line 2;");
  test::write_file("net/001002.rtl", "held since");
  test::write_file("net/.kvn-send-002001.rml", "taken on line 1");
  ASSERT_EQ(run({"callout"}), 0) << out;
  EXPECT_EQ(read_file("net/001002.rtl"), "taken on line 2;held since");
  EXPECT_EQ(read_file("net/002001.rml"), "taken on line 1");
  EXPECT_FALSE(file_exists("net/line2/.kvn-send-001002.rtl"));
  EXPECT_FALSE(file_exists("net/.kvn-send-002001.rml"));
  std::string box, news;
  test::run_capture({bin("kvnhost"), "mailbox", "Ann"}, dir.path(), box);
  test::run_capture({bin("kvnhost"), "list", "Chat"}, dir.path(), news);
  EXPECT_NE(box.find("a letter left on line 2"), std::string::npos) << box;
  EXPECT_NE(news.find("news left on line 2"), std::string::npos) << news;
  EXPECT_FALSE(file_exists("net/line2/mail.$$$"));
  EXPECT_TRUE(logged(40, "Delivering mail left by the last run")) << log_lines();
  std::string check;
  EXPECT_EQ(test::run_capture({bin("kvnhost"), "check"}, dir.path(), check), 0) << check;
}

// A call handed over on standard input and output: the line must carry nothing but line data, not
// even the banner, which goes to the console on standard error with every other message.
TEST_F(NetworkerProgram, StdioLineKeepsTheConsoleOffTheLine) {
  make();
  std::string cmd = "cd '" + dir.path() + "' && KVN_COM1=stdio '" + bin("KVNnetworker") +
                    "' callout </dev/null >line.out 2>console.out";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(read_file("line.out"), "");
  std::string console = read_file("console.out");
  EXPECT_NE(console.find("Korvane-86e KVNnetworker 1.08(1)"), std::string::npos) << console;
  EXPECT_NE(console.find("Net exit\n"), std::string::npos) << console;
}

TEST_F(NetworkerProgram, ZeroIsABadArgument) {
  make();
  ASSERT_EQ(run({"0"}), 0) << out;
  EXPECT_NE(out.find(" Bad cmd arg \"0\"\n"), std::string::npos) << out;
  // Said at once, before the line is opened and the modem tried.
  size_t said = out.find("KVNnetworker: bad argument \"0\"");
  EXPECT_NE(said, std::string::npos) << out;
  EXPECT_LT(said, out.find("line: ")) << out;
  std::string log = netlog();
  EXPECT_EQ(test::log_slot(log, 1).type(), 38);
  EXPECT_EQ(test::log_slot(log, 1).text(), "0");
  EXPECT_EQ(last_record().type(), 32) << log_lines();
  EXPECT_EQ(table_changes(2), "");  // the notice went into the Aide room
  std::string aide;
  test::run_capture({bin("kvnhost"), "list", "Aide"}, dir.path(), aide);
  EXPECT_NE(aide.find("Bad cmd arg \"0\" - \n"), std::string::npos) << aide;
}

// --help and --version are answered before the run-mode rules and touch nothing; every other word,
// "-h" too, is still the bad argument the log records.
TEST_F(NetworkerProgram, HelpAndVersionComeBeforeTheArgumentRules) {
  make();
  std::string log = netlog();
  ASSERT_EQ(run({"--help"}), 0);
  EXPECT_EQ(out.rfind("Usage: KVNnetworker", 0), 0u) << out;
  ASSERT_EQ(run({"--version"}), 0);
  EXPECT_EQ(out.rfind("KVNnetworker 1.08(1) (kvnnet ", 0), 0u) << out;
  EXPECT_EQ(netlog(), log);
  EXPECT_EQ(read_file(kTableFile), table) << "not even the runner marker";
  ASSERT_EQ(run({"-h"}), 0);
  EXPECT_TRUE(logged(38, "-h")) << log_lines();
}

// The console tells the line apart from the error messages: errors on standard error, the banner,
// the line in use and the event echo on standard output.
TEST_F(NetworkerProgram, ShowsItsLineAndSendsErrorsToStandardError) {
  make();
  std::string so, se;
  ASSERT_EQ(test::run_split({bin("KVNnetworker"), "callout"}, dir.path(), so, se), 0);
  EXPECT_NE(so.find("\nline: tcp:listen=127.0.0.1:0\n"), std::string::npos) << so;
  EXPECT_EQ(se, "");
  unsetenv("KVN_COM1");
  test::write_file("net/netconfg.inp", read_file("net/netconfg.inp") + "#comport 7\n");
  ASSERT_EQ(test::run_split({bin("KVNnetworker"), "callout"}, dir.path(), so, se), 0);
  EXPECT_NE(se.find("KVN_COM8=\"tty:/dev/ttyS7\": "), std::string::npos) << se;
  EXPECT_NE(se.find("(KVN_COM8 unset)\n"), std::string::npos) << se;
  remove_file(kRoomFile);
  EXPECT_EQ(test::run_split({bin("KVNnetworker"), "callout"}, dir.path(), so, se), 1);
  EXPECT_EQ(se, "No file krvnroom.sys (2: No such file or directory)\n");
  EXPECT_EQ(so.find("No file"), std::string::npos) << so;
}

TEST_F(NetworkerProgram, ArgumentIsNeverAFormat) {
  make();
  ASSERT_EQ(run({"%s%n%x"}), 0) << out;
  EXPECT_EQ(test::log_slot(netlog(), 1).text(), "%s%n%x");
}

TEST_F(NetworkerProgram, CrashLeavesNetcrashAndNoTable) {
  make();
  // Room 1 renamed and a node with mail waiting: the pass crashes before it dials.
  hostkit_edit(dir.path(), [] {
    default_host().roomtab[1].set_name("Lobby2");
    default_host().nettab[1].set_flags(kNodeInUse | kNodeMailWaiting);
  });
  ASSERT_EQ(run({"callout"}), 0) << out;
  EXPECT_EQ(read_file("netcrash"), "9999");
  EXPECT_FALSE(file_exists(kTableFile));
  std::string log = netlog();
  EXPECT_TRUE(logged(40, "*** NET CRASH 9999")) << log_lines();
  EXPECT_EQ(last_record().type(), 32);
}

// A start-up that fails before it changed anything gives the table back as it found it; a load
// failure leaves it deleted, as the host expects of a bad table.
TEST_F(NetworkerProgram, StartupFailures) {
  struct Case { const char* remove; int status; const char* message; bool table_back; } cases[] = {
      {kRoomFile, 1, "No file krvnroom.sys", true},
      {kLogFile, 1, "No file krvnlog.sys", true},
      {"net/netconfg.inp", 1, "Need net/netconfg.inp!\n", true},
      {kMailFile, 2, "No krvnmail.sys?", false},
      {kUserFile, 2, "no user idx\n", false},
  };
  for (const auto& c : cases) {
    make();
    remove_file(c.remove);
    EXPECT_EQ(run({"callout"}), c.status) << c.remove;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_EQ(file_exists(kTableFile), c.table_back) << c.remove;
    if (c.table_back) {
      EXPECT_EQ(read_file(kTableFile), table) << c.remove;
    }
    remove_file(kTableFile);
  }
}

// A line that cannot be used (a malformed setting, a port another program listens on) is a setting
// error: the normal exit, with the table given back.
TEST_F(NetworkerProgram, UnusableLineGivesTheTableBack) {
  int port = 0;
  int busy = test::loopback_listener(port);
  const std::string settings[] = {"bogus:", "tcp:listen=127.0.0.1:" + std::to_string(port)};
  for (const auto& setting : settings) {
    make();
    setenv("KVN_COM1", setting.c_str(), 1);
    EXPECT_EQ(run({"callout"}), 0) << setting;
    EXPECT_NE(out.find("KVN_COM1=\"" + setting + "\": "), std::string::npos) << out;
    EXPECT_EQ(table_changes(), "") << setting;
    remove_file(kTableFile);
  }
  close(busy);
}

TEST_F(NetworkerProgram, RunsWithoutALog) {
  make();
  remove_file("net/netlog.sys");
  ASSERT_EQ(run({"callout"}), 0);
  EXPECT_NE(out.find("can't open net/netlog.sys, no logging! (2: No such file or directory)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Net exit\n"), std::string::npos);
  EXPECT_EQ(table_changes(), "");
}

TEST_F(NetworkerProgram, ConfigurationErrorTakesTheNormalExit) {
  make(small_host(), "#modem-r \"ATZ\"\n");
  ASSERT_EQ(run({"callout"}), 0);
  std::string log = netlog();
  // The line after the kit's own settings; the record holds no line end.
  int line = 1;
  for (char c : read_file("net/netconfg.inp")) line += c == '\n';
  EXPECT_EQ(test::log_slot(log, 0).text(),
            "Invalid cmd \"#modem-r\" in net/netconfg.inp line " + std::to_string(line - 1) + "!");
  EXPECT_EQ(last_record().type(), 32) << log_lines();
  EXPECT_EQ(table_changes(2), "");
}

TEST_F(NetworkerProgram, SlowModemSpeedCrashes) {
  make(small_host(), "#modem-max-baud 250\n");
  ASSERT_EQ(run({"callout"}), 0);
  EXPECT_EQ(read_file("netcrash"), "dddd");
  EXPECT_FALSE(file_exists(kTableFile));
}

// SIGTERM ends the wait for calls like ESC: the normal exit gives the table back.
TEST_F(NetworkerProgram, TerminateEndsTheWaitInOrder) {
  make();
  int out = -1;
  pid_t pid = start_networker_piped("30", out, false);
  ASSERT_GE(pid, 0);
  std::string seen;
  char buf[512];
  while (seen.find("Net start\n") == std::string::npos) {
    struct pollfd p = {out, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 20000), 0) << seen;
    ssize_t n = read(out, buf, sizeof buf);
    ASSERT_GT(n, 0) << seen;
    seen.append(buf, static_cast<size_t>(n));
  }
  kill(pid, SIGTERM);
  ssize_t n;
  while ((n = read(out, buf, sizeof buf)) > 0) seen.append(buf, static_cast<size_t>(n));
  close(out);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << seen;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(seen.find("Net exit\n"), std::string::npos) << seen;
  EXPECT_EQ(table_changes(), "");
}

// A serial port with nothing on it that answers: the networker says so within seconds of its
// start, not after a dial's wait (a pseudo-terminal nobody reads stands for the silent port).
TEST_F(NetworkerProgram, SerialPortWithoutAModemIsToldAtStart) {
  make();
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  std::string slave = ptsname(master);
  int out = -1;
  pid_t pid = start_networker_piped("5", out, true, "tty:" + slave);
  ASSERT_GE(pid, 0);
  std::string seen;
  char buf[512];
  while (seen.find("Net start") == std::string::npos) {
    struct pollfd p[2] = {{out, POLLIN, 0}, {master, POLLIN, 0}};
    ASSERT_GT(poll(p, 2, 20000), 0) << seen;
    if (p[1].revents & POLLIN) (void)!read(master, buf, sizeof buf);  // the modem commands, unanswered
    if (!(p[0].revents & (POLLIN | POLLHUP))) continue;
    ssize_t n = read(out, buf, sizeof buf);
    ASSERT_GT(n, 0) << seen;
    seen.append(buf, static_cast<size_t>(n));
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  close(out);
  close(master);
  EXPECT_NE(seen.find("line: tty:" + slave + "\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("No modem answers on tty:" + slave + ": nothing came back to AT within 3 s"),
            std::string::npos) << seen;
  EXPECT_LT(seen.find("No modem answers"), seen.find("Net start")) << seen;
}

// Under systemd: READY once it waits for calls, STATUS with what it does, WATCHDOG from the wait
// loop, STOPPING at the end, and console lines with their syslog priority for the journal.
TEST_F(NetworkerProgram, TellsTheServiceManagerWhatItDoes) {
  make();
  std::string socket_path = dir.file("notify.sock");
  int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, socket_path.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string console = dir.file("console.out");
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    struct stat st;
    fstat(fd, &st);
    setenv("NOTIFY_SOCKET", socket_path.c_str(), 1);
    setenv("WATCHDOG_USEC", "2000000", 1);
    // The console file stands for the journal's stream.
    setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
    execl(bin("KVNnetworker").c_str(), "KVNnetworker", "5", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::vector<std::string> got;
  auto has = [&](const std::string& m) { return std::find(got.begin(), got.end(), m) != got.end(); };
  char buf[1024];
  for (int i = 0; i < 200 && !(has("READY=1") && has("WATCHDOG=1") && std::count(got.begin(), got.end(), "WATCHDOG=1") >= 2); ++i) {
    struct pollfd p = {sock, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(sock, buf, sizeof buf, 0);
    if (n > 0) got.emplace_back(buf, static_cast<size_t>(n));
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  for (int i = 0; i < 20; ++i) {
    struct pollfd p = {sock, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) break;
    ssize_t n = recv(sock, buf, sizeof buf, 0);
    if (n > 0) got.emplace_back(buf, static_cast<size_t>(n));
  }
  close(sock);
  std::string all;
  for (const auto& g : got) all += "[" + g + "]";
  EXPECT_TRUE(has("READY=1")) << all;
  EXPECT_TRUE(has("STATUS=waiting for calls")) << all;
  EXPECT_GE(std::count(got.begin(), got.end(), "WATCHDOG=1"), 2) << all;
  EXPECT_TRUE(has("STOPPING=1")) << all;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string text = read_file(console);
  EXPECT_NE(text.find("<6>line: tcp:listen=127.0.0.1:0\n"), std::string::npos) << text;
  // The event echo, "%2d/%02d/%d" whatever today's date.
  auto echoes_an_event = [](const std::string& t) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    for (size_t at = t.find("<6>"); at != std::string::npos; at = t.find("<6>", at + 1)) {
      std::string d = t.substr(at + 3, 7);  // "MM/DD/Y"
      if (d.size() == 7 && (d[0] == ' ' || d[0] == '1') && digit(d[1]) && d[2] == '/' && digit(d[3]) &&
          digit(d[4]) && d[5] == '/' && digit(d[6]))
        return true;
    }
    return false;
  };
  EXPECT_TRUE(echoes_an_event(text)) << text;
  EXPECT_NE(text.find(" Net exit\n"), std::string::npos) << text;
  // Outside systemd nothing of it.
  ASSERT_EQ(run({"callout"}), 0);
  EXPECT_EQ(out.find("<6>"), std::string::npos) << out;
}

}  // namespace
}  // namespace kvn
