// Aide-room notices: a text stored as a message of the networker in room 2 (the Aide room).
#pragma once

#include <string>

namespace kvn {

// Stores `text` as the message record's text and posts it to the Aide room, then returns to the
// room that was current.
void aide_notice(const std::string& text);

}  // namespace kvn
