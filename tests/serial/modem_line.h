// Driving a virtual modem through the driver gate in tests: type at it, read what it says.
#pragma once

#include <string>

#include "platform/platform.h"
#include "serial/driver.h"

namespace kvn::test {

inline void send_text(int port, const std::string& s) {
  for (char c : s) fossil_call(static_cast<uint16_t>(kFnPutCharNoWait << 8 | static_cast<uint8_t>(c)), port);
}

inline std::string take(int port) {
  std::string got;
  uint8_t buf[256];
  while (uint16_t n = fossil_block_call(kFnReadBlock << 8, sizeof buf, buf, port)) got.append(buf, buf + n);
  return got;
}

// Reads until `want` has arrived or `ms` have passed (real time), returning everything read.
inline std::string read_until(int port, const std::string& want, int ms = 3000) {
  std::string got;
  for (int waited = 0; got.find(want) == std::string::npos && waited < ms; waited += 10) {
    wait_events(10);
    got += take(port);
  }
  return got;
}

inline bool carrier(int port) { return fossil_call(kFnStatus << 8, port) & kStatusCarrier; }

}  // namespace kvn::test
