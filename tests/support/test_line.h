// The line of a test process that drives port 0 in-process (a forked peer works on its own copy):
// its carrier on the same port, no answer bound armed.
#pragma once

#include "serial/driver.h"

namespace kvn::test {

inline ComLine& test_line() {
  static ComLine line = com_line(0);
  return line;
}

}  // namespace kvn::test
