// The cost of a whole call as its work grows: two KVNnetworker processes on the virtual modem (the
// caller's line through a tap that counts the transfers), each call timed from the connection to
// the hang-up, with the quick start of every receive and with the whole second forced back
// (KVN_BENCH_FULL_RECEIVE_PAUSE=1). Seconds per transfer should stay flat as the call grows.
//
// Usage: call_growth [RUNS]   (default 1 per workload and mode)
//
// Each workload's work is queued on two fresh host directories before its call, through the host
// kit (its mail and post commands run in this process). Work the call turns
// out not to carry (no more transfers than the bare call of the demo's kind) is listed and skipped.
// A node record holds at most 32 shared rooms, so a workload of more rooms shares 32.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tools/kvnhost.h"
#include "two_networkers.h"

namespace {

struct Workload {
  int mails = 0;             // from Bravo to Alpha
  int rooms = 0;             // shared by the two
  int messages_per_room = 0;  // new on Bravo's side
  std::string name() const {
    if (mails) return std::to_string(mails) + " mails";
    if (rooms) return std::to_string(rooms) + " shared rooms x " + std::to_string(messages_per_room) + " messages";
    return "demo's kind (nothing to carry)";
  }
};

constexpr int kMaxSharedRooms = 32;  // the SharedRoom entries of a node record
// The mail goes between this many writers on Bravo and readers on Alpha, so that no mailbox (64
// slots) fills and every writer keeps the sent copy.
constexpr int kMailUsers = 20;

// Message bases and a room table that hold the biggest workload without wrapping.
kvn::HostOptions host_sizes() {
  kvn::HostOptions o;
  o.msg_sectors = 16000;
  o.mail_sectors = 16000;
  o.maxrooms = kMaxSharedRooms + 8;
  return o;
}

int shared_rooms(const Workload& w) { return std::min(w.rooms, kMaxSharedRooms); }

// One kvnhost command in this process, its report to the console kept out of the figures.
void host_kit(std::vector<std::string> args) {
  args.insert(args.begin(), "kvnhost");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  std::fflush(stdout);
  int saved = dup(1);
  int quiet = open("/dev/null", O_WRONLY);
  dup2(quiet, 1);
  int rc = kvn::kvnhost_main(static_cast<int>(argv.size()), argv.data());
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(quiet);
  if (rc != 0) {
    std::fprintf(stderr, "kvnhost %s failed (status %d)\n", args[3].c_str(), rc);
    std::exit(1);
  }
}

void queue_work(const Workload& w, const std::string& alpha, const std::string& bravo) {
  if (w.mails) {
    for (int u = 0; u < kMailUsers; ++u) {
      kvn::hostkit_add_user(bravo, "Writer " + std::to_string(u));
      kvn::hostkit_add_user(alpha, "Reader " + std::to_string(u));
    }
  }
  for (int i = 0; i < w.mails; ++i) {
    std::string u = std::to_string(i % kMailUsers);
    host_kit({"-C", bravo, "mail", "--from", "Writer " + u, "--to", "Reader " + u + "@1-555-0100",
              "Mail " + std::to_string(i) + " from Bravo, carried by the growth benchmark."});
  }
  for (int r = 0; r < shared_rooms(w); ++r) {
    std::string room = "Room " + std::to_string(r);
    kvn::hostkit_add_room(alpha, room);
    kvn::hostkit_add_room(bravo, room);
    kvn::hostkit_share(alpha, room, "1-555-0200");
    kvn::hostkit_share(bravo, room, "1-555-0100");
    for (int m = 0; m < w.messages_per_room; ++m) {
      host_kit({"-C", bravo, "post", room, "--from", "Writer",
                "Message " + std::to_string(m) + " of " + room + ", new on Bravo."});
    }
  }
}

std::vector<Workload> workloads() {
  std::vector<Workload> w;
  w.push_back({});
  for (int n : {10, 100, 1000}) w.push_back({n, 0, 0});
  for (int n : {1, 10, 50}) w.push_back({0, n, 20});
  return w;
}

struct Figures {
  int good = 0;
  double call = 0, whole = 0, per_transfer = 0;
  int transfers = 0;
};

Figures measure(const Workload& w, bool full_pause, int runs) {
  Figures f;
  for (int i = 0; i < runs; ++i) {
    kvn::bench::CallRun r = kvn::bench::run_networker_call(
        full_pause, [&w](const std::string& alpha, const std::string& bravo) { queue_work(w, alpha, bravo); },
        host_sizes());
    if (!r.ok) {
      std::printf("    run %d failed: %s\n", i + 1, r.why.c_str());
      continue;
    }
    ++f.good;
    f.call += r.call;
    f.whole += r.whole_run;
    f.per_transfer += r.per_transfer;
    f.transfers = r.transfers;
  }
  if (f.good) {
    f.call /= f.good;
    f.whole /= f.good;
    f.per_transfer /= f.good;
  }
  return f;
}

void print(const char* mode, const Figures& f) {
  if (!f.good) {
    std::printf("  %-12s no call succeeded\n", mode);
    return;
  }
  std::printf("  %-12s %8.3f s per call  %5d transfers  %7.3f s per transfer, %.3f s each after the "
              "first  (caller's whole run %.3f s)\n",
              mode, f.call, f.transfers, f.call / f.transfers, f.per_transfer, f.whole);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  int bare_transfers = -1;
  for (const Workload& w : workloads()) {
    std::printf("%s%s:\n", w.name().c_str(),
                w.rooms > kMaxSharedRooms
                    ? (" (" + std::to_string(kMaxSharedRooms) + " shared: a node shares no more)").c_str()
                    : "");
    std::fflush(stdout);
    Figures quick = measure(w, false, runs);
    bool bare = w.mails == 0 && w.rooms == 0;
    if (!bare && quick.good && quick.transfers <= bare_transfers) {
      std::printf("  not carried yet: the call holds no more transfers than the bare one\n");
      continue;
    }
    print("quick start", quick);
    print("full pause", measure(w, true, runs));
    if (bare) bare_transfers = quick.transfers;
  }
  return 0;
}
