// PeeKLeDGeR: the net log on the console, oldest record first or newest first.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "common/host.h"
#include "common/bytes.h"
#include "common/hostfiles.h"
#include "common/netconfig.h"
#include "common/netlog.h"
#include "common/tables.h"
#include "common/usage.h"
#include "logtools/logtools.h"
#include "platform/platform.h"

namespace kvn {

namespace {

constexpr int kCtrlC = 3;
constexpr int kCtrlS = 19;
// The wait in follow mode between two looks at the index and the keyboard.
constexpr int kFollowPollMs = 200;

const char kViewerUsage[] =
    "Usage: PeeKLeDGeR [-r] [-f] [--iso] [FILE]\n"
    "\n"
    "Lists the net log, oldest record first. Without FILE it is the log of the host in the\n"
    "current directory (found through krvntabl.sys and netconfg.inp); with FILE that file, its\n"
    "ring size taken from its length, so no table file is needed and it works while a\n"
    "networker runs.\n"
    "  -r      newest record first\n"
    "  -f      after the listing, print new records as they are written (Ctrl-C ends)\n"
    "  --iso   dates as 2026-12-24 14:05:09\n"
    "Ctrl-C stops the listing, Ctrl-S pauses it until the next key.\n"
    "\n"
    "Exit status: 0 listed, 1 a record could not be read, 2 the log or the table file could not\n"
    "be opened.\n";

// The viewer's crash leaves the code in decimal for whoever looks, then ends quietly.
int viewer_end(const ProgramEnd& end) {
  if (end.reason != EndReason::crash) return plain_program_end(default_host(), end);
  char text[16];
  // Sixteen bytes hold any 32-bit number in decimal with its sign and terminator. Only the n
  // characters are written to the file, without the terminating zero.
  int n = snprintf(text, sizeof text, "%d", static_cast<int>(end.code));
  replace_file("netcrash", text, static_cast<size_t>(n));
  return 0;
}

// poll_key gives -1 while no key is there, so this loops, giving up its time slice, until a key
// comes or a stop is requested; in the latter case -1 is returned.
int wait_any_key() {
  int key;
  while ((key = poll_key()) == -1 && !stop_requested()) give_up_slice();
  return key;
}

// False when the listing is to end here.
bool keyboard_allows_more() {
  int key = poll_key();
  if (key == kCtrlC) return false;
  if (key == kCtrlS) wait_any_key();
  return true;
}

// Slot n lies behind the two index bytes, for example slot 2 at 2 + 69 * 2 = 140. The product is
// formed in 64 bits so that it cannot overflow unsigned.
bool read_slot(int fd, unsigned slot, NetLogRecord& r) {
  if (read_exact_at(fd, 2 + uint64_t{NetLogRecord::kSize} * slot, r.data(), NetLogRecord::kSize)) {
    return true;
  }
  say_error("Can't read net log record %u\n", slot);
  return false;
}

void show(const NetLogRecord& r, bool iso) {
  std::string line = format_log_record(r, iso);
  // A record that formats to nothing is passed over without a blank line.
  if (line.empty()) return;
  fputs(line.c_str(), stdout);
  // Flushed per record so that in follow mode a line appears at once, also when the output is a
  // pipe.
  fflush(stdout);
}

}  // namespace

bool reverse_requested(int argc, const char* const* argv) {
  // The second character is read only after a '-' was found, so for a lone "-" it is the
  // terminating zero and the answer is false.
  return argc == 2 && argv[1][0] == '-' && (argv[1][1] == 'r' || argv[1][1] == 'R');
}

ViewerArgs parse_viewer_args(int argc, const char* const* argv) {
  ViewerArgs a;
  // Starts with the program name so that rest has the shape of an argv and its size serves as
  // argc. For "-f -r" it ends as the name and "-r", size 2, which reverse_requested accepts.
  std::vector<const char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    answer_help_or_version(argv[i], "PeeKLeDGeR", kViewerVersion, kViewerUsage);
    if (arg == "-f") {
      a.follow = true;
    } else if (arg == "--iso") {
      a.iso = true;
    } else if (a.file.empty() && !arg.empty() && arg[0] != '-' &&
               (arg.find('/') != std::string::npos || file_exists(arg))) {
      // Only the first match becomes the file. A second one lands in rest, where it counts as an
      // extra argument and makes "-r" lose its effect.
      a.file = arg;
    } else {
      rest.push_back(argv[i]);
    }
  }
  a.reverse = reverse_requested(static_cast<int>(rest.size()), rest.data());
  return a;
}

unsigned slots_in_file(int fd) {
  long long size = file_size(fd);
  // The division drops a partial record at the end, and a file of two bytes or fewer, or a
  // negative size, gives 0 slots. A file of 35330 bytes gives 35328 / 69 = 512.
  long long held = size > 2 ? (size - 2) / static_cast<long long>(NetLogRecord::kSize) : 0;
  // The cap keeps the count within 16 bits, the width of the stored index.
  return static_cast<unsigned>(std::min<long long>(held, 0xFFFF));
}

int netlog_index(int fd, unsigned slots) {
  uint8_t ib[2];
  if (!read_exact_at(fd, 0, ib, 2)) return -1;
  unsigned slot = get16(ib);
  return static_cast<int>(slot >= slots ? 0 : slot);
}

// In a full ring the slot to be written next holds the oldest record, so forward listing starts
// there and reverse listing one slot before it. With 4 slots and index 1 the order is 1, 2, 3, 0
// forward and 0, 3, 2, 1 in reverse.
int list_netlog(int fd, unsigned slots, bool reverse, bool iso) {
  int index = netlog_index(fd, slots);
  if (index < 0) {
    say_error("Can't read the index of the net log\n");
    return 1;
  }
  unsigned slot = static_cast<unsigned>(index);
  // Must come before the step back below, where slots - 1 would wrap around for an empty ring.
  if (slots == 0) return 0;
  if (reverse) slot = slot == 0 ? slots - 1 : slot - 1;
  // The count ends the loop, not the slot number, since the slot wraps and comes back to its
  // start.
  for (unsigned n = 0; n < slots; ++n) {
    NetLogRecord r;
    if (!read_slot(fd, slot, r)) return 1;
    show(r, iso);
    if (reverse) {
      slot = slot == 0 ? slots - 1 : slot - 1;
    } else {
      slot = slot + 1 == slots ? 0 : slot + 1;
    }
    if (!keyboard_allows_more()) break;
  }
  return 0;
}

int follow_netlog(int fd, unsigned slots, unsigned from, bool iso) {
  // seen is the next slot to print, not the last one printed; equal to the stored index it means
  // that nothing new has come.
  unsigned seen = from;
  while (!stop_requested() && slots > 0) {
    int now = netlog_index(fd, slots);
    if (now < 0) {
      say_error("Can't read the index of the net log\n");
      return 1;
    }
    // Catches up slot by slot across the end of the ring: with 4 slots, seen 3 and index 1, it
    // prints 3 and 0 and stops at 1.
    while (seen != static_cast<unsigned>(now)) {
      NetLogRecord r;
      if (!read_slot(fd, seen, r)) return 1;
      show(r, iso);
      seen = seen + 1 == slots ? 0 : seen + 1;
    }
    if (!keyboard_allows_more()) break;
    wait_events(kFollowPollMs);
  }
  return 0;
}

namespace {

int view(int argc, const char* const* argv) {
  ViewerArgs args = parse_viewer_args(argc, argv);
  say("%s\n", kViewerBanner);
  if (args.reverse) say("Listing in reverse.\n");
  keyboard_open();
  std::string path = args.file;
  if (path.empty()) {
    load_host_settings();
    path = net_path(default_host(), "netlog.sys");
  }
  // Readers take no lock: the networker holds the writer's lock while it runs, and the listing
  // must work beside it.
  int fd = open_with_retries(path, OpenMode::read);
  if (fd < 0) {
    say_error("Can't open %s (%s)\n", path.c_str(), error_text(errno).c_str());
    return 2;
  }
  unsigned slots = args.file.empty() ? netlog_slots(default_host()) : slots_in_file(fd);
  // Read before the listing starts, so that records written while it runs are printed by
  // follow_netlog afterwards. If it gives -1, following is skipped; list_netlog reads the index
  // again and reports its own failure.
  int from = netlog_index(fd, slots);
  int status = list_netlog(fd, slots, args.reverse, args.iso);
  if (status == 0 && args.follow && from >= 0) {
    status = follow_netlog(fd, slots, static_cast<unsigned>(from), args.iso);
  }
  close_file(fd);
  return status;
}

}  // namespace

int peekledger_main(int argc, const char* const* argv) {
  // A ProgramEnd thrown while arguments or settings are handled ends up in viewer_end, which
  // chooses the status.
  try {
    return program_status(view(argc, argv));
  } catch (const ProgramEnd& end) {
    return program_status(viewer_end(end));
  }
}

}  // namespace kvn
