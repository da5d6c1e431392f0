// The virtual modem's command mode: the Hayes-style command line interpreter, apart from the
// sockets (serial/vmodem.cpp), which carry out what a line asks for and report how it went.
//
// It understands AT, Z, &F, E, V, Q, S0= and S0?, H, A, D, DT and DP; any other letter (with its
// number) is accepted, so that real init strings work, and anything else is an ERROR.
//
// Owns: nothing global; each virtual modem holds its own.
#pragma once

#include <cstdint>
#include <string>

namespace kvn {

enum class ModemResult { ok, connect, ring, no_carrier, error, no_dialtone, busy };

// What a complete command line asks of the modem besides its settings and its result word.
struct ModemAction {
  enum Kind { none, dial, answer } kind = none;
  std::string number;  // dial: the rest of the line after D (T or P, blanks and all)
};

class ModemCommands {
 public:
  // One character from the terminal side in command mode. Its echo and any result of the line it
  // ends go to `out`; a line that dials or answers returns that for the modem to carry out, and
  // the modem then reports the outcome with result().
  ModemAction take(uint8_t c, std::string& out);
  // The result word as the settings frame it: "\r\nWORD\r\n", the numeric code and CR (V0), or
  // nothing (Q1). A connect reports `speed`.
  void result(ModemResult r, long speed, std::string& out) const;
  // Register S0: the number of rings after which the modem answers by itself (0: never).
  int auto_answer() const { return settings_.auto_answer; }

 private:
  struct Settings {
    bool echo = true;
    bool verbose = true;
    bool quiet = false;
    int auto_answer = 0;  // S0
  };
  ModemAction execute(const std::string& cmds, std::string& out);

  Settings settings_;
  std::string line_;
  bool overflow_ = false;
};

}  // namespace kvn
