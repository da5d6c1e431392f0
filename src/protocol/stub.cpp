// Placeholder until the call protocol lands.
#include "protocol/answer.h"

namespace kvn {

void answer_net_call() {}

}  // namespace kvn
