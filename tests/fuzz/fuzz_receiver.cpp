// The block receiver fed from the line: any bytes a sender might put on it, delivered a few at a
// time on the fake clock, into the command buffer's sink and a file sink. Each transfer ends, and
// the sinks only ever see whole blocks of the two sizes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "exchange/command.h"
#include "exchange/exchange.h"
#include "serial/driver.h"
#include "support/scripted_line.h"
#include "transfer/xmodem.h"
#include "support/the_call.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvn;
  fuzz::quiet_console();
  fuzz::use_fake_clock();
  serial_reset();
  test::reset_call();
  test::reset_call();
  test::ScriptedLine& line = test::attach_scripted_line();
  // The first byte sets the pace (how many bytes come together, the pause between groups) and
  // whether the sender hangs up after its last byte or the receiver waits out its time-outs (one
  // run in eight: they are the same few waits every time, and cost the most).
  uint8_t pace = size ? data[0] : 0;
  size_t group = 1 + pace % 32;
  uint32_t pause = ((pace >> 5) & 3) * 7;
  bool hang_up = (pace >> 7) == 0 || (pace & 0x60) != 0x60;
  uint32_t at = 10;
  for (size_t i = 1; i < size; i += group) {
    line.send_at(at, std::string(reinterpret_cast<const char*>(data + i), std::min(group, size - i)));
    if (at < 300) at += pause;  // pauses early on; the rest comes as fast as the line goes
  }
  if (hang_up) {
    line.peer = [at](test::ScriptedLine& l, uint32_t now) {
      if (now >= at + 5) l.drop_carrier();
      l.wake_at(at + 5);
    };
  }
  uint32_t start = monotonic_tenths();
  int blocks = 0;
  readfile(test::the_call().xfer, [&](const uint8_t* block, int length) {
    if (length < 0) return 0;
    if (!block || (length != 128 && length != 1024)) __builtin_trap();
    ++blocks;
    return 1;
  });
  // A transfer never outlasts its limits: once the bytes given are in, each block start may cost
  // at most the protocol's waits (180 s for it to begin, 3 + 45 + 6 s to read it, a 60-s drain).
  uint32_t starts = 1;
  for (size_t i = 1; i < size; ++i) {
    starts += data[i] == kSoh || data[i] == kStx || data[i] == kEot || data[i] == kCan;
  }
  if (monotonic_tenths() - start > at + starts * 2940) __builtin_trap();
  serial_reset();
  return 0;
}
