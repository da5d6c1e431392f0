// The call state file with several lines: each line's process and the networker write it, and
// none loses what another wrote.
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/events.h"
#include "common/host.h"
#include "common/host_fixture.h"
#include "common/hostfiles.h"
#include "common/tables.h"
#include "networker/networker.h"
#include "platform/platform.h"

namespace kvn {
namespace {

std::string node_id(int k) { return "1-555-09" + std::to_string(10 + k); }

// Lines that each answer calls from a node of their own, moving letters and bytes, while the
// networker says what it does: every outcome and every total is in the file at the end.
TEST(CallStateLines, LinesWritingAtOnceLoseNoOutcomeOrTotal) {
  test::ScratchDir dir;
  test::make_host(test::HostSpec{});
  Host& host = default_host();
  make_private_directory(net_path(host, ""));
  std::string path = net_path(host, kCallStateFile);
  std::string lock = net_path(host, kLinesLockFile);
  reporting_start(host);
  host.files.lines_lock = open_with_retries(lock, OpenMode::create);
  constexpr int kLines = 4, kCalls = 25;
  std::vector<int> pids;
  for (int k = 0; k < kLines; ++k) {
    int pid = start_child([&] {
      // As a line does: a description of the lock file of its own.
      close_file(host.files.lines_lock);
      host.files.lines_lock = open_with_retries(lock, OpenMode::create);
      for (int c = 0; c < kCalls; ++c) {
        report_event(host, kEvCallFrom, "Leaf " + std::to_string(k) + " (" + node_id(k) + ")");
        report_bytes(host, true, 100);
        report_bytes(host, false, 7 + k);
        report_event(host, kEvMailSendStart, "");
        report_moved(host, Moved::letters, false, 1);
        report_moved(host, Moved::room_messages, true, 2);
        reporting_call_end(host);
      }
      return 0;
    });
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
  }
  size_t ended = 0;
  while (ended < pids.size()) {
    reporting_now(host, "waiting for calls");
    int status = 0;
    while (int pid = reap_child(status)) {
      EXPECT_EQ(status, 0) << pid;
      ++ended;
    }
  }
  CallState s = read_call_state(path);
  EXPECT_EQ(s.pid, static_cast<long>(getpid()));
  ASSERT_EQ(s.nodes.size(), static_cast<size_t>(kLines));
  ASSERT_EQ(s.totals.size(), static_cast<size_t>(kLines));
  for (int k = 0; k < kLines; ++k) {
    const NeighbourOutcome& n = s.node(node_id(k));
    EXPECT_EQ(n.name, "Leaf " + std::to_string(k));
    EXPECT_EQ(n.direction, "from");
    EXPECT_EQ(n.outcome, "completed");
    const NeighbourTotals& t = s.totals_of(node_id(k));
    EXPECT_EQ(t.bytes_sent, 100u * kCalls) << node_id(k);
    EXPECT_EQ(t.bytes_received, (7u + k) * kCalls) << node_id(k);
    EXPECT_EQ(t.letters_received, 1u * kCalls) << node_id(k);
    EXPECT_EQ(t.room_sent, 2u * kCalls) << node_id(k);
    EXPECT_EQ(t.letters_sent + t.room_received, 0u) << node_id(k);
  }
  // The networker's own write after the lines leaves theirs in place.
  reporting_now(host, "waiting for calls");
  CallState after = read_call_state(path);
  EXPECT_EQ(after.now, "waiting for calls");
  std::string before_text = format_call_state(s), after_text = format_call_state(after);
  EXPECT_EQ(after_text.substr(after_text.find("\nnode\t")), before_text.substr(before_text.find("\nnode\t")));
  reporting_stop(host);
  close_file(host.files.lines_lock);
}

}  // namespace
}  // namespace kvn
