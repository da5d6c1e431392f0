// A file requested from a download room through a whole call between two KVNnetworker processes
// over the virtual modem on 127.0.0.1, beside the same file moved by kvnxfer over a socketpair.
//
// The call's transfer is timed from the moment the requester starts receiving the file (its work
// directory appears; the receive then waits its prescribed second, as kvnxfer's does) to the
// moment the file stands complete under its name. The whole request (command, reply, offer, file,
// end of offers) is timed from the calling script's file-request step to the deletion of the
// request list, and printed beside it.
//
// Usage: files_bench [MEGABYTES]   (default 64)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/records.h"
#include "platform/platform.h"
#include "child_process.h"
#include "loopback.h"
#include "random_file.h"
#include "tools/hostkit/hostkit.h"
#include "tools/hostkit/hostkit_files.h"

namespace {

using Clock = std::chrono::steady_clock;

using kvn::bench::bin_dir;
using kvn::bench::free_port;
using kvn::bench::spawn;

// Blocks until the child ends. A child killed by a signal gives -1, so it can't pass for the
// success that callers test as 0.
int wait_status(pid_t pid) {
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Compares in steps of 1 MiB, so neither file is held whole in memory. For 64 MiB the loop makes
// 64 full reads and a 65th of zero bytes, which sets eof on both streams and ends it. Files of
// unequal length differ in gcount at some step and give false.
bool same_file(const std::string& a, const std::string& b, long long size) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  long long done = 0;
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() || std::memcmp(ba.data(), bb.data(), fa.gcount()) != 0) return false;
    done += fa.gcount();
  }
  // A file that could not be opened never reaches eof, so it fails here even though the loop
  // compared nothing.
  return done == size && fa.eof() && fb.eof();
}

// Whether the net log of `host` holds a record of `type` with `text`.
bool logged(const std::string& host, int type, const std::string& text) {
  // The log is read afresh on every call, because the networker goes on writing it while the
  // polling loops ask.
  std::vector<uint8_t> b;
  if (!kvn::read_whole_file(host + "/net/netlog.sys", b) || b.size() < 2) return false;
  // Records start at offset 2 and have a fixed size; a tail shorter than one record is left out.
  for (size_t at = 2; at + kvn::NetLogRecord::kSize <= b.size(); at += kvn::NetLogRecord::kSize) {
    kvn::NetLogRecord r;
    std::memcpy(r.data(), b.data() + at, kvn::NetLogRecord::kSize);
    if (r.type() == type && r.text() == text) return true;
  }
  return false;
}

bool work_dir_in(const std::string& dir) {
  std::vector<std::string> names;
  kvn::list_directory(dir, names);
  for (const auto& n : names) {
    // 9 is the length of the prefix; a shorter name simply compares unequal.
    if (n.compare(0, 9, ".kvn-rcv-") == 0) return true;
  }
  return false;
}

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

void append_line(const std::string& path, const std::string& line) {
  // The temporary stream closes at the end of the statement, so the line is in the file before a
  // networker is started.
  std::ofstream(path, std::ios::app) << line << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kvn;
  int megabytes = argc > 1 ? std::atoi(argv[1]) : 64;
  if (megabytes < 1) megabytes = 1;
  // Widened before the shift: 2048 MB is 2^31 bytes, which an int can't hold.
  long long size = static_cast<long long>(megabytes) << 20;
  std::string bin = bin_dir();
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/kvn-files-bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string work = tmpl, alpha = work + "/alpha", bravo = work + "/bravo";
  int port_a = free_port(), port_b = free_port();

  HostOptions ao;
  ao.id = "1-555-0100";
  ao.name = "Alpha";
  hostkit_init(alpha, ao);
  HostOptions bo;
  bo.id = "1-555-0200";
  bo.name = "Bravo";
  hostkit_init(bravo, bo);
  NodeSettings to_bravo;
  to_bravo.flags = kNodeNoCallout;
  hostkit_add_node(alpha, "1-555-0200", "Bravo", to_bravo);
  NodeSettings to_alpha;
  // The same port_a goes into Alpha's KVN_COM1 below; the two must agree for the call to connect.
  to_alpha.dial = "ATDT127.0.0.1:" + std::to_string(port_a);
  to_alpha.flags = kNodeNoReversal;
  hostkit_add_node(bravo, "1-555-0100", "Alpha", to_alpha);
  mkdir((alpha + "/files").c_str(), 0755);
  mkdir((bravo + "/in").c_str(), 0755);
  hostkit_add_room(alpha, "Files", "files", true);
  hostkit_request(bravo, "1-555-0100", "Files", "data.bin", "in");
  // The polling loop takes t_req from a logged script step, and this setting is there for that
  // record. Without t_req none of the later marks is taken and the call counts as failed.
  append_line(bravo + "/net/netconfg.inp", "#debug \"transmit_command\"");
  bench::write_random_file(alpha + "/files/data.bin", size);
  double mb = static_cast<double>(size) / (1 << 20);

  // kvnxfer over a socketpair
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 1;
  auto x0 = Clock::now();
  // Each program gets one end of the pair as both input and output. The clock already runs, so
  // starting and ending the two processes counts in xfer_s.
  pid_t s = spawn({bin + "/kvnxfer", "send", alpha + "/files/data.bin"}, sv[0], sv[0], work);
  pid_t r = spawn({bin + "/kvnxfer", "receive", work + "/xfer.bin"}, sv[1], sv[1], work);
  // The parent drops its copies, so that when one program ends the other sees the end of the
  // stream instead of waiting on an end still held open here.
  close(sv[0]);
  close(sv[1]);
  bool xfer_ok = wait_status(s) == 0 && wait_status(r) == 0;
  double xfer_s = seconds(x0, Clock::now());
  // Compared after the clock is read, so checking the contents adds nothing to the time.
  xfer_ok = xfer_ok && same_file(alpha + "/files/data.bin", work + "/xfer.bin", size);
  unlink((work + "/xfer.bin").c_str());

  // the whole call
  std::string env_a = "KVN_COM1=tcp:listen=127.0.0.1:" + std::to_string(port_a);
  std::string env_b = "KVN_COM1=tcp:listen=127.0.0.1:" + std::to_string(port_b);
  pid_t a = spawn({bin + "/KVNnetworker", "5"}, -1, -1, alpha, env_a);
  while (!logged(alpha, 1, "")) usleep(20000);
  pid_t b = spawn({bin + "/KVNnetworker", "callout"}, -1, -1, bravo, env_b);
  Clock::time_point t_req{}, t_dir{}, t_done{}, t_list{};
  // The four marks are taken strictly in order, as each test requires the one before it. A path
  // that happens to be present or absent too early therefore can't set a time.
  bool have_req = false, have_dir = false, have_done = false, have_list = false;
  int status = 0;
  // WNOHANG returns 0 while Bravo runs; the first other result ends the loop and has already
  // reaped it. Marks are looked for only until then.
  while (waitpid(b, &status, WNOHANG) == 0) {
    auto now = Clock::now();
    // Once have_req is set the log is no longer read, which keeps the later, faster rounds cheap.
    if (!have_req && logged(bravo, 40, ">send request files")) {
      t_req = now;
      have_req = true;
    }
    if (have_req && !have_dir && work_dir_in(bravo + "/in")) {
      t_dir = now;
      have_dir = true;
    }
    if (have_dir && !have_done && path_info(bravo + "/in/data.bin", false).exists) {
      t_done = now;
      have_done = true;
    }
    if (have_done && !have_list && !path_info(bravo + "/net/0.rfl", false).exists) {
      t_list = now;
      have_list = true;
    }
    // Sleeps 0.5 ms between the request step and the list's deletion, where the timed marks fall,
    // and 20 ms outside it. A mark can lag its event by about one sleep plus one round of checks.
    usleep(have_req && !have_list ? 500 : 20000);
  }
  kill(a, SIGTERM);
  // Alpha is reaped before its directory is compared and removed.
  wait_status(a);
  // have_list implies the other three marks, so the differences below are taken between times that
  // were really set.
  bool call_ok = have_list && same_file(alpha + "/files/data.bin", bravo + "/in/data.bin", size);
  // Both hosts and their files lie under work, so the comparisons have to come before this.
  std::string cleanup = "rm -rf '" + work + "'";
  if (std::system(cleanup.c_str()) != 0) std::printf("could not remove %s\n", work.c_str());

  std::printf("%d MB file, 1024-byte blocks with CRC\n", megabytes);
  if (!xfer_ok || !call_ok) {
    std::printf("%s\n", xfer_ok ? "the call's request failed" : "kvnxfer failed");
    return 1;
  }
  double call_s = seconds(t_dir, t_done), req_s = seconds(t_req, t_list);
  std::printf("kvnxfer send -> receive over a socketpair:   %7.2f s  %7.2f MB/s\n", xfer_s, mb / xfer_s);
  std::printf("file transfer of a request in a whole call:  %7.2f s  %7.2f MB/s\n", call_s, mb / call_s);
  // Both moved the same number of bytes, so the ratio of speeds is the inverse ratio of times: 4 s
  // for kvnxfer against 5 s in the call gives 0.80.
  std::printf("ratio call / kvnxfer: %.2f (target >= 0.80)\n", xfer_s / call_s);
  std::printf("whole request (command, reply, offer, file, end): %.2f s  %.2f MB/s, ratio %.2f\n",
              req_s, mb / req_s, xfer_s / req_s);
  return 0;
}
