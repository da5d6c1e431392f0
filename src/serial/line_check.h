// The configuration check of a port's line: a KVN_COMn value read as the driver reads it, and
// what it names looked at without opening anything (no socket is bound, no device opened).
//
// Owns: nothing.
#pragma once

#include <string>
#include <vector>

namespace kvn {

// What is wrong with `setting` ("stdio", "tty:DEVICE[,clocal]", "tcp:listen=..."): its syntax, the
// address and port, the phone book's lines, the TLS files (there, belonging together, not
// expired). Empty when it is good.
std::vector<std::string> check_line_setting(const std::string& setting);

}  // namespace kvn
