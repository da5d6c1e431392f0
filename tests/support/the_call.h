// The Call of a test process that drives one line in-process (a forked peer works on its own copy),
// with the protocol's policy: a failed transfer logs and hangs up as in a networker's call.
#pragma once

#include <new>

#include "common/host.h"
#include "exchange/call.h"
#include "protocol/call.h"

namespace kvn::test {

inline Call& the_call() {
  static Call call(default_host(), line_failed);
  return call;
}
// The Call anew, in place (references to it stay good): mode 'X', not streaming, the command
// buffer empty, nothing of an earlier call.
inline void reset_call() {
  Call& call = the_call();
  call.~Call();
  new (&call) Call(default_host(), line_failed);
}

}  // namespace kvn::test
