// Consistency of the message files with the lists that point into them, as a checking tool sees
// it: read straight from the files, independent of the reading code of the networker.
//
// Owns nothing.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/records.h"

namespace kvn {

struct BaseCheck {
  std::vector<std::string> problems;
  std::map<uint32_t, uint16_t> live;  // message number -> sector of its start byte
  MsgFileHeader header;
};

// Checks one message file (open descriptor, its name for the texts): the header describes a circle
// inside the file with the write position in it; every stored message is complete; in file order
// from the write position the numbers run from oldestMsg up by one to newestMsg, and the newest
// ends at the write position.
BaseCheck check_message_file(int fd, const std::string& name);

// A list of locators against a checked base: entries at or above oldestMsg must be live at their
// sector and none may lie above newestMsg; in an ordered list (a room's) the numbers also rise.
void check_locators(const BaseCheck& base, const std::vector<MsgLoc>& list, bool ordered,
                    const std::string& what, std::vector<std::string>& problems);

// Puts right what a store cut off by a crash or a kill leaves in one message file (open for
// update). A store writes the message's sectors, then links it (room list or mailbox), then the
// header that counts it; meanwhile each start byte it overwrites has already moved oldestMsg on.
//   - A complete message numbered newestMsg + 1 at the write position that a room list or mailbox
//     already points at (`linked`: number and start sector) is counted: the store had finished.
//   - Any other message start at the write position that is not a counted message is the message
//     being written: its start byte is cleared, so the message is dropped whole (its sectors are
//     free space again). It is lost; the host format has no way to keep a half-linked message.
//   - oldestMsg becomes the first complete message after the write position, so the messages the
//     cut store had not yet reached are counted again.
// Anything else (damage of another kind) is left for check_message_file to report. Returns what
// was done, one line each; nothing when the file was in order.
std::vector<std::string> repair_message_file(int fd, const std::string& name,
                                             const std::set<std::pair<uint32_t, uint16_t>>& linked);

}  // namespace kvn
