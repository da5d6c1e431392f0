// Text that came from outside (a peer's identification, a message, a log record), made safe to print
// on a terminal: control bytes appear as visible escapes, so no byte a peer sends can move the
// cursor, clear the screen or forge a line. What is stored keeps the bytes as they came.
//
// Owns nothing.
#pragma once

#include <string>

namespace kvn {

// C0 controls, DEL and the C1 range 80h-9Fh as "\xHH" ("\n", "\r" and "\t" by name); every other
// byte unchanged. With `line_breaks`, line feeds and tabs stay as they are (a message's lines).
std::string terminal_text(const std::string& text, bool line_breaks = false);

}  // namespace kvn
