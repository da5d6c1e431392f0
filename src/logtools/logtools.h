// The two programs around the net log: PeeKLeDGeR lists netlog.sys, LoGMaKeR makes it. Both find
// the net directory through krvntabl.sys (left in place) and the ring size through netconfg.inp;
// a setting error there ends them with status 0 and is recorded nowhere.
//
// Owns nothing beyond a run.
#pragma once

namespace kvn {

constexpr const char* kViewerBanner = "PeeKLeDGeR version 1.00(1)\n";

// Exactly one argument that starts with "-r" or "-R".
bool reverse_requested(int argc, const char* const* argv);

// Prints the `slots` records of the log open on `fd`, oldest first or newest first, in the
// networker's console format. Ctrl-C (3) ends the listing, Ctrl-S (19) pauses it until the next
// key. Returns the exit status: 0 listed or interrupted, 1 a record could not be read.
int list_netlog(int fd, unsigned slots, bool reverse);

// Writes index 0 and `slots` empty records from the start of the file (bytes beyond them stay).
// Returns the exit status: 0 done, 1 a write failed ("error writing\n").
int make_netlog(int fd, unsigned slots);

// load_tables (the table file left in place) and read_netconfig as both programs need them:
// setting errors recorded nowhere and ending the program with status 0, the too-slow modem speed
// handed to `crash`.
void load_host_settings(void (*crash)(unsigned));

[[noreturn]] void peekledger_main(int argc, const char* const* argv);
[[noreturn]] void logmaker_main();

}  // namespace kvn
