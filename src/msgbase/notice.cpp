// Placeholder until the message base can store messages: notices are dropped.
#include "msgbase/notice.h"

namespace kvn {

void aide_notice(const std::string&) {}

}  // namespace kvn
