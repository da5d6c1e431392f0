// The answering side fed a call's worth of transfers: the input, cut at "\n~~~\n", is what a
// caller sends one transfer at a time (the identification first, then commands and whatever they
// carry); the caller takes every transfer our end sends back. On the fake clock, against a host
// made by the host kit with a guarded node, an open node and a shared room.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/hostfiles.h"
#include "common/tables.h"
#include "fuzz_support.h"
#include "networker/networker.h"
#include "protocol/answer.h"
#include "exchange/command.h"
#include "serial/driver.h"
#include "support/scripted_peer.h"
#include "tools/hostkit/hostkit.h"

namespace {

std::string host;

void make_host() {
  if (!host.empty()) return;
  host = kvn::fuzz::enter_scratch_dir();
  kvn::fuzz::quiet_console();
  kvn::fuzz::use_fake_clock();
  kvn::HostOptions o;
  o.id = "1-555-0100";
  o.name = "Alpha";
  o.msg_sectors = 64;
  o.mail_sectors = 32;
  kvn::hostkit_init(host, o);
  kvn::hostkit_add_room(host, "Chat");
  kvn::hostkit_add_user(host, "Bob");
  kvn::NodeSettings guarded;
  guarded.expect_pw = "secret";
  kvn::hostkit_add_node(host, "1-555-0200", "Bravo", guarded);
  kvn::hostkit_add_node(host, "1-555-0300", "Charlie");
  kvn::hostkit_share(host, "Chat", "1-555-0200");
  kvn::hostkit_share(host, "Chat", "1-555-0300");
}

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
  make_host();
  reset_run_state();
  open_host_data(false);
  read_room(0);
  serial_reset();
  test::ScriptedLine& line = test::attach_scripted_line();
  test::CallerScript script;
  script.transfers = split(std::string(reinterpret_cast<const char*>(data), size), "\n~~~\n");
  test::ScriptedCaller caller(line, script);
  answer_net_call();
  if (cmd_buf[kCmdBufSize - 1] != 0) __builtin_trap();
  serial_reset();
  host_files_close();
  return 0;
}
