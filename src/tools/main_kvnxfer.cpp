// kvnxfer: one file by the block protocol over standard input and output, through the networker's
// own transfer code and the stdio line, so it pairs with any XMODEM program.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>

#include "common/host.h"
#include "common/netconfig.h"
#include "common/netlog.h"
#include "common/tables.h"
#include "common/timekeeping.h"
#include "common/usage.h"
#include "platform/platform.h"
#include "protocol/call.h"
#include "serial/driver.h"
#include "serial/line.h"
#include "transfer/xmodem.h"

namespace {

// The progress line on a terminal: the bytes the transfer has moved, at most five times a second.
struct ProgressLine : kvn::CallReporter {
  unsigned long long moved = 0;
  uint32_t last_shown = 0;
  void progress(const kvn::TransferProgress& p) override {
    moved = p.bytes;
    uint32_t now = kvn::monotonic_tenths();
    if (now - last_shown < 2) return;
    last_shown = now;
    std::fprintf(stderr, "\r%llu bytes", moved);
    std::fflush(stderr);
  }
};

// kvnxfer's only line. Handing the driver this instead of make_line keeps the virtual modem, the
// serial port and TLS (and their libraries' loading, every start) out of the program.
std::unique_ptr<kvn::LineBackend> stdio_line(const std::string& setting, std::string& error) {
  if (setting == "stdio") return kvn::make_stdio_line(error);
  error = "kvnxfer serves only the stdio line";
  return nullptr;
}

// Standard output is the line: the console echo of net log events goes to standard error.
// A failure of the transfer is logged and hangs the line up, as in a call.
void open_line(kvn::Transfer& xfer) {
  kvn::set_console_stream(stderr);
  kvn::install_signal_handlers();
  kvn::netconfig_reset(kvn::default_host());
  kvn::tables_reset(kvn::default_host());
  ::setenv("KVN_COM1", "stdio", 1);
  kvn::fossil_save_vector(kvn::default_host(), stdio_line);
  xfer.line = kvn::host_line(kvn::default_host());  // as reset: port 0, KVN_COM1
  kvn::com_init(xfer.line);
  xfer.on_failure = kvn::line_failed;
  if (::isatty(STDERR_FILENO)) xfer.host.reporter = std::make_unique<ProgressLine>();
}

// The last acknowledgement may still sit in the line's buffer; let it out before exiting.
void flush_line(kvn::ComLine& line) {
  kvn::Timer t;
  kvn::start_timer(t, 100);
  while (!kvn::com_output_empty(line) && kvn::time_left(t) && kvn::com_carrier(line)) kvn::give_up_slice();
}

int finish(kvn::Transfer& xfer, bool ok, const char* what, const std::string& file) {
  flush_line(xfer.line);
  if (auto* line = dynamic_cast<ProgressLine*>(xfer.host.reporter.get())) {
    std::fprintf(stderr, "\r%llu bytes\n", line->moved);
  }
  if (ok) return 0;
  std::fprintf(stderr, "kvnxfer: %s %s failed\n", what, file.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Moves one file by XMODEM / 1K-block XMODEM over standard input and output."};
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("kvnxfer ") + kvn::package_version());
  std::string send_name, receive_name;
  int block = 1024;
  CLI::App* send = app.add_subcommand("send", "send FILE");
  send->add_option("FILE", send_name, "file to send")->required();
  send->add_option("--block-size", block, "block size, 128 or 1024")
      ->check(CLI::IsMember({128, 1024}))
      ->capture_default_str();
  CLI::App* receive = app.add_subcommand("receive", "receive FILE (the padding of the last block "
                                                    "is kept, as the protocol delivers it)");
  receive->add_option("FILE", receive_name, "file to write")->required();
  CLI11_PARSE(app, argc, argv);

  kvn::Transfer xfer(kvn::default_host());
  open_line(xfer);
  if (*send) {
    xfer.mode = block == 1024 ? 'Y' : 'X';
    return finish(xfer, kvn::send_file(xfer, send_name) == 1, "send of", send_name);
  }
  return finish(xfer, kvn::rcv_block_file(xfer, receive_name) == 1, "receive of", receive_name);
}
