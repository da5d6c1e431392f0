// How a run ends. Library code never ends the process: it throws a ProgramEnd that says why, and
// each program's main turns it into its exit status, console text, netcrash file and what becomes
// of the table file. Nothing below a main catches it.
#pragma once

#include <exception>
#include <string>

namespace kvn {

struct Host;

enum class EndReason {
  normal,          // normal_end(code): the orderly end, or the end after a failure (code != 0)
  crash,           // crash(code)
  finished,        // the status is decided (a usage answer; a store write failed after its event)
  host_file_missing,  // a host file or netconfg.inp is missing: `text`, the table file put back
  table_refused,   // the table file cannot be loaded: `text`, krvntabl.sys deleted
};

class ProgramEnd : public std::exception {
 public:
  ProgramEnd(EndReason reason, int status, unsigned code = 0, std::string text = {})
      : reason(reason), status(status), code(code), text(std::move(text)) {}
  const char* what() const noexcept override { return text.c_str(); }

  EndReason reason;
  int status;     // the exit status a plain main gives
  unsigned code;  // crash code, or normal_end's code
  std::string text;  // what main prints on standard error first (may be empty)
};

// The normal exit and the crash of the networker's Parts, as thrown ends.
[[noreturn]] void normal_end(int code);
[[noreturn]] void crash(unsigned code);
// Ends the run with a decided status.
[[noreturn]] void finish_run(int status);

// What a program without exits of its own does with an end: prints its text, puts back or deletes
// the table file as the reason says, and returns the exit status (0 for a crash and a normal exit).
int plain_program_end(Host& host, const ProgramEnd& end);
// Flushes the console and gives the keyboard back; returns `status` for main to return.
int program_status(int status);

}  // namespace kvn
