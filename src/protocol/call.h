// The protocol's side of a Call (exchange/call.h): how it meets a failure on the line.
//
// Owns: nothing.
#pragma once

#include "exchange/call.h"
#include "transfer/result.h"

namespace kvn {

// A failed send start logs "wc startup failed: %s" with its reason and a failed send end "wc end
// error", a failed command or reply receive logs "get_cmd failed"; every failed transfer and a
// service's failed receive hang the line up (t's), so that each later step of the call finds no carrier.
// Every Call the networker makes is given it: Call call(line_failed).
void line_failed(Transfer& t, LineStage stage, const LineResult& why);

}  // namespace kvn
