// The two programs around the net log: PeeKLeDGeR lists netlog.sys, LoGMaKeR makes it. Both find
// the net directory through krvntabl.sys (left in place) and the ring size through netconfg.inp;
// a setting error there ends them with status 0 and is recorded nowhere.
//
// Owns nothing beyond a run.
#pragma once

#include <string>

namespace kvn {

constexpr const char* kViewerBanner = "PeeKLeDGeR version 1.00(1)\n";
constexpr const char* kViewerVersion = "1.00(1)";
// The maker prints no banner; this is what --version names.
constexpr const char* kMakerVersion = "1.00(1)";

// Exactly one argument that starts with "-r" or "-R".
bool reverse_requested(int argc, const char* const* argv);

// The viewer's command line, `PeeKLeDGeR [-r] [-f] [--iso] [FILE]`. "--help" and "--version" are
// answered and end the program. "-f", "--iso" and FILE (a word not starting with "-" that names an
// existing file or holds a "/") are taken out; the arguments left decide the order exactly as
// reverse_requested does, so "-r x" without a file x still lists forward.
struct ViewerArgs {
  bool reverse = false;
  bool follow = false;  // -f: go on printing new records as they are written
  bool iso = false;     // --iso: dates as 2026-12-24 14:05:09
  std::string file;     // a net log named directly: no table file, slots from its size
};
ViewerArgs parse_viewer_args(int argc, const char* const* argv);

// Prints the `slots` records of the log open on `fd`, oldest first or newest first, in the
// networker's console format. Ctrl-C (3) ends the listing, Ctrl-S (19) pauses it until the next
// key. Returns the exit status: 0 listed or interrupted, 1 a record could not be read.
int list_netlog(int fd, unsigned slots, bool reverse, bool iso = false);
// The slot the next record goes to, held within the ring (the networker writes a stored index at
// or beyond it from slot 0 on); -1 when it cannot be read.
int netlog_index(int fd, unsigned slots);
// Prints the records written from slot `from` on as they arrive, as tail -f does, until Ctrl-C or
// a stop request. Returns the exit status as list_netlog does.
int follow_netlog(int fd, unsigned slots, unsigned from, bool iso);
// The ring a log file holds: (size - 2) / 69 slots.
unsigned slots_in_file(int fd);

// Writes index 0 and `slots` empty records from the start of the file (bytes beyond them stay).
// Returns the exit status: 0 done, 1 a write failed ("error writing\n").
int make_netlog(int fd, unsigned slots);

// load_tables (the table file left in place) and read_netconfig as both programs need them:
// setting errors recorded nowhere and ending the run with the normal end (status 0).
void load_host_settings();

// The programs; each returns its exit status.
int peekledger_main(int argc, const char* const* argv);
int logmaker_main(int argc, const char* const* argv);

}  // namespace kvn
