/*
 * Support code for the tests: it resets the program's global state, makes scratch directories and
 * files, runs programs as child processes and hands out loopback ports. A scratch directory is
 * also the process's working directory while it exists, so relative paths in a test land there.
 * Child runs report one integer, the exit code or 128 plus the signal number. A free port is
 * picked at random, claimed with a file lock shared between test processes, and then tried with a
 * bind.
 */
#include "common/host.h"
#include "support/test_support.h"

#include <algorithm>
#include <climits>
#include <ctime>
#include <random>
#include <cstdlib>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "common/netconfig.h"
#include "common/netlog.h"
#include "common/nodes.h"
#include "common/program_end.h"
#include "common/tables.h"
#include "exchange/command.h"
#include "msgbase/msgfile.h"
#include "msgbase/notice.h"
#include "platform/platform.h"
#include "serial/driver.h"
#include "serial/modem.h"
#include "support/the_call.h"
#include "transfer/xmodem.h"

namespace kvn::test {

// The layers build on each other: each call resets the common tables first and goes up until it
// has done `top`. Transfer and exchange stop at the same point; the message base is reset only for
// layers above them.
void reset_state(Layer top) {
  tables_reset(default_host());
  netconfig_reset(default_host());
  netlog_reset(default_host());
  if (top == Layer::common) return;
  serial_reset();
  if (top == Layer::serial) return;
  // The test's Call anew: the line's block state, the command buffer (a failed transfer logs and
  // hangs up as in a networker's call).
  reset_call();
  if (top == Layer::transfer || top == Layer::exchange) return;
  msgbase_reset(default_host());
  notice_reset(default_host());
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  list_directory(dir, names);
  std::sort(names.begin(), names.end());
  return names;
}

// Byte 0 is the code, `a` starts at byte 1, and `b` follows after one NUL. With a = "AB" and b =
// "C", bytes 1-2 hold AB, byte 3 stays NUL and byte 4 is C. The result keeps its 127 bytes only
// while the two texts together have at most 125; longer ones make it grow.
std::string fixed_cmd(int code, const std::string& a, const std::string& b) {
  std::string s(127, '\0');
  s[0] = static_cast<char>(code);
  s.replace(1, a.size(), a);
  s.replace(2 + a.size(), b.size(), b);
  return s;
}

// Returns only if `body` returns. A ProgramEnd thrown inside it ends the whole process with the
// matching status, so this belongs in a forked child.
void as_program(const std::function<void()>& body) {
  int status;
  try {
    body();
    return;
  } catch (const ProgramEnd& end) {
    status = plain_program_end(default_host(), end);
    if (end.reason == EndReason::crash) fprintf(stderr, "crash %x\n", end.code);
    if (end.reason == EndReason::normal) fprintf(stderr, "normal exit %d\n", end.code);
  }
  // _exit does not flush stdio, so buffered output would be lost without these two calls.
  fflush(stdout);
  fflush(stderr);
  _exit(status);
}

ScratchDir::ScratchDir() {
  // mkdtemp writes the final name into this array, so it can't be a string literal.
  char tmpl[] = "/tmp/kvntest.XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd)) old_cwd_ = cwd;
  if (chdir(path_.c_str()) != 0) throw std::runtime_error("chdir");
}

ScratchDir::~ScratchDir() {
  // Go back before the directory is removed, or the process would be left in one that no longer
  // exists.
  if (!old_cwd_.empty() && chdir(old_cwd_.c_str()) != 0) {
  }
  std::string cmd = "rm -rf '" + path_ + "'";
  if (std::system(cmd.c_str()) != 0) {
  }
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary);
  f << content;
}

// A file that can't be opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<unsigned char> read_bytes(const std::string& path) {
  std::string s = read_file(path);
  return std::vector<unsigned char>(s.begin(), s.end());
}

// Stdout and stderr arrive mixed in `output`. Returns -1 if the pipes can't be made; the child
// exits with 126 if it can't enter `cwd` and with 127 if the program can't be run.
int run_capture(const std::vector<std::string>& argv, const std::string& cwd, std::string& output,
                const std::string& input) {
  int out[2], in[2];
  if (pipe(out) != 0 || pipe(in) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(in[1]);
    close(out[0]);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  // While this end stayed open in the parent, the read loop below would never see end of file.
  close(out[1]);
  if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
  }
  close(in[1]);
  output.clear();
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  // Waiting comes after the output is drained: a child blocked on a full pipe would never exit.
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// `cwd` must be absolute, since the redirections are resolved after the cd. Arguments go to the
// shell in single quotes and so must not contain one.
int run_split(const std::vector<std::string>& argv, const std::string& cwd, std::string& out,
              std::string& err) {
  std::string cmd = "cd '" + cwd + "' &&";
  for (const auto& a : argv) cmd += " '" + a + "'";
  std::string out_file = cwd + "/.run_split.out", err_file = cwd + "/.run_split.err";
  cmd += " </dev/null >'" + out_file + "' 2>'" + err_file + "'";
  int status = std::system(cmd.c_str());
  out = read_file(out_file);
  err = read_file(err_file);
  unlink(out_file.c_str());
  unlink(err_file.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string bin(const std::string& program) { return std::string(KVN_BIN_DIR) + "/" + program; }

int init_alpha_host(const std::string& host, const std::string& cwd, std::string& output) {
  return run_capture({bin("kvnhost"), "init", host, "--id", "1-555-0100", "--name", "Alpha"}, cwd, output);
}

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

namespace {

// Port 0 in the zeroed address lets the kernel choose; getsockname then tells which port it was.
// The socket is not listening yet.
int bound_loopback_socket(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

constexpr int kLowestTestPort = 20000;
constexpr const char* kPortClaimDir = "/tmp/kvntest-ports";

// The lowest port the kernel hands to outgoing connections: a listening port chosen below it cannot
// be taken meanwhile as the local end of some other test's call.
int first_outgoing_port() {
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  // The fallback also covers a range starting too low: at least 1001 ports remain to pick from,
  // and with 32768 they are 20000 to 32767.
  if (!(f >> low) || low <= kLowestTestPort + 1000) low = 32768;
  return low;
}

// Claims `port` for the life of this process, so that tests running at the same time in other
// processes never pick the same one. The descriptor stays open on purpose: closing it frees the claim.
bool claim_port(int port) {
  mkdir(kPortClaimDir, 0777);
  std::string path = std::string(kPortClaimDir) + "/" + std::to_string(port);
  // Close-on-exec keeps a program started by the test from inheriting the claim and holding it
  // longer than this process.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  // The lock is the claim, not the file, which stays behind. A second open in this same process
  // conflicts too, so a port is not handed out twice.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  return true;
}

bool can_listen_on(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

// A port that nothing listens on and that no other test will be given: the caller lets a
// networker bind it later, so a port the kernel picks (bind to 0, then close) would race.
int free_tcp_port() {
  static std::mt19937 pick(static_cast<unsigned>(getpid()) * 2654435761u ^ static_cast<unsigned>(time(nullptr)));
  int span = first_outgoing_port() - kLowestTestPort;
  for (int tries = 0; tries < 10000; ++tries) {
    int port = kLowestTestPort + static_cast<int>(pick() % static_cast<unsigned>(span));
    // Claim first, then probe, so no other test process can choose the port in between. One that
    // fails the probe stays claimed until this process ends.
    if (claim_port(port) && can_listen_on(port)) return port;
  }
  throw std::runtime_error("no free TCP port for a test");
}

int loopback_listener(int& port) {
  int fd = bound_loopback_socket(port);
  listen(fd, 4);
  return fd;
}

// Succeeds once the kernel completes the connection, even if the listener has not accepted it yet;
// -1 if it fails. The caller closes the descriptor.
int loopback_connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace kvn::test
