// The answering side of a network call.
#pragma once

namespace kvn {

// Runs the answering side on an established connection: identification, the dispatcher, the
// call-log entries.
void answer_net_call();

}  // namespace kvn
