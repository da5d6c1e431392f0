// Consistency of the message files with the lists that point into them, as a checking tool sees
// it: read straight from the files, independent of the reading code of the networker.
//
// Owns nothing.
#pragma once

#include <cstdint>
#include <map>
#include <string>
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

}  // namespace kvn
