// The cost of a whole call as its work grows: two KVNnetworker processes on the virtual modem (the
// caller's line through a tap that counts the transfers), each call timed from the connection to
// the hang-up, with the quick start of every receive and with the whole second forced back
// (KVN_BENCH_FULL_RECEIVE_PAUSE=1). Seconds per transfer should stay flat as the call grows.
//
// Usage: call_growth [RUNS]   (default 1 per workload and mode)
//
// Each workload's work is queued on two fresh host directories before its call. Work the host kit
// cannot queue yet is listed and skipped, and so is work the call turns out not to carry (no more
// transfers than the bare call of the demo's kind).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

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

// The mail and shared-room steps plug in here: can_queue says whether the host kit can queue the
// work on Bravo for Alpha, queue_work does it on the two fresh host directories before the call.
bool can_queue(const Workload& w) { return w.mails == 0 && w.rooms == 0; }
void queue_work(const Workload& w, const std::string& alpha, const std::string& bravo) {}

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
        full_pause, [&w](const std::string& alpha, const std::string& bravo) { queue_work(w, alpha, bravo); });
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
    if (!can_queue(w)) {
      std::printf("%s: not carried yet (the host kit cannot queue this work for a node)\n", w.name().c_str());
      continue;
    }
    std::printf("%s:\n", w.name().c_str());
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
