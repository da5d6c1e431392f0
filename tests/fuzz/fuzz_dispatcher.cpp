// The answering side fed a call's worth of transfers: the input, cut at "\n~~~\n", is what a
// caller sends one transfer at a time (the identification first, then commands and whatever they
// carry); the caller takes every transfer our end sends back. On the fake clock, against a host
// made by the host kit with a guarded node, an open node and a shared room.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/host.h"
#include "common/hostfiles.h"
#include "common/tables.h"
#include "fuzz_support.h"
#include "networker/networker.h"
#include "protocol/answer.h"
#include "exchange/command.h"
#include "serial/driver.h"
#include "support/scripted_peer.h"

namespace {

std::vector<std::string> split(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t at; (at = s.find(sep, from)) != std::string::npos; from = at + sep.size()) {
    out.push_back(s.substr(from, at - from));
  }
  out.push_back(s.substr(from));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvn;
  fuzz::host_dir();
  fuzz::use_fake_clock();
  reset_run_state();
  open_host_data(default_host(), false);
  read_room(default_host(), 0);
  serial_reset();
  test::ScriptedLine& line = test::attach_scripted_line();
  test::CallerScript script;
  script.transfers = split(std::string(reinterpret_cast<const char*>(data), size), "\n~~~\n");
  test::ScriptedCaller caller(line, script);
  Call call;
  answer_net_call(call);
  if (cmd_buf[kCmdBufSize - 1] != 0) __builtin_trap();
  serial_reset();
  host_files_close(default_host());
  return 0;
}
