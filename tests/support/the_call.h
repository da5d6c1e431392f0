// The Call of a test process that drives one line in-process (a forked peer works on its own copy),
// with the protocol's policy: a failed transfer logs and hangs up as in a networker's call.
#pragma once

#include <functional>
#include <new>
#include <string>

#include "common/host.h"
#include "exchange/call.h"
#include "protocol/call.h"
#include "transfer/xmodem.h"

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

// One transfer received into `data` (padding included); `at_eot` runs once the whole of it has
// come, before its EOT is acknowledged (the sender has done its reading by then).
inline LineResult receive_into(Transfer& t, std::string& data, const std::function<void()>& at_eot = nullptr) {
  return readfile(
      t,
      [&](const uint8_t* bytes, int n) {
        if (n > 0) data.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
        return 0;
      },
      [&] {
        if (at_eot) at_eot();
        return true;
      });
}

}  // namespace kvn::test
