// What every fuzz target shares: a quiet console, the fake clock (no wait ever sleeps), and a
// scratch directory on tmpfs where a target that needs files keeps them.
//
// A target is tests/fuzz/fuzz_<name>.cpp with its seeds in tests/fuzz/corpus/<name>/; `make fuzz`
// builds and runs every one it finds, so a new loader gets fuzzed by adding those two.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "common/netlog.h"
#include "platform/platform.h"
#include "tools/hostkit/hostkit.h"

namespace kvn::fuzz {

// Every line is still formatted and written; it goes nowhere without a system call per line.
inline void quiet_console() {
  static FILE* null = [] {
    cookie_io_functions_t discard{};
    discard.write = [](void*, const char*, size_t size) -> ssize_t {
      return static_cast<ssize_t>(size);
    };
    return fopencookie(nullptr, "w", discard);
  }();
  set_console_stream(null);
}

// Set back to the same moment whenever called: a target that calls it before each run does the
// same with an input whatever ran before it, and the fake calendar never has years of earlier
// runs' time-outs to count through.
inline void use_fake_clock() { fake_clock_enable(WallTime{2026, 1, 1, 12, 0, 0, 0}); }

// A fresh directory under /dev/shm (or /tmp), made the current directory and removed when the
// run ends (a crash leaves it, with what the input did to the files).
inline std::string enter_scratch_dir() {
  static std::string made;
  const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string tmpl = std::string(base) + "/kvnfuzz.XXXXXX";
  if (!mkdtemp(&tmpl[0]) || chdir(tmpl.c_str()) != 0) std::abort();
  made = tmpl;
  std::atexit([] { remove_tree(made); });
  return tmpl;
}

// A host made by the host kit once per process, the current directory from then on: Alpha
// (1-555-0100) with user Bob, room Chat shared with the guarded node Bravo (1-555-0200, expects
// "secret") and the open node Charlie (1-555-0300), and a route to Delta through Charlie.
inline const std::string& host_dir() {
  static std::string host;
  if (!host.empty()) return host;
  host = enter_scratch_dir();
  quiet_console();
  use_fake_clock();
  HostOptions o;
  o.id = "1-555-0100";
  o.name = "Alpha";
  o.msg_sectors = 64;
  o.mail_sectors = 32;
  hostkit_init(host, o);
  hostkit_add_room(host, "Chat");
  hostkit_add_user(host, "Bob");
  NodeSettings guarded;
  guarded.expect_pw = "secret";
  hostkit_add_node(host, "1-555-0200", "Bravo", guarded);
  hostkit_add_node(host, "1-555-0300", "Charlie");
  hostkit_share(host, "Chat", "1-555-0200");
  hostkit_share(host, "Chat", "1-555-0300");
  return host;
}

}  // namespace kvn::fuzz
