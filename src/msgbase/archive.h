// Room archives: every message stored in a room that names an archive is appended, as text, to
// "<archive>.ark": one header line, then the text, LF written as CR LF.
#pragma once

#include <cstddef>
#include <string>

#include "common/host.h"

namespace kvn {

// Appends m, stored in the host's current room, to `name`. False (with a net log entry) when the
// file cannot be opened or written; that copy is skipped.
bool archive_message(Host& host, const MessageRecord& m, const char* name);
// The header line the archive writes for m (date, time, author, node, room when it is not the
// current room, recipient).
std::string archive_header_line(const Host& host, const MessageRecord& m);
// Copies the next piece of text into dest (at most size - 1 characters): one CR or FF, or a run of
// non-whitespace and the whitespace after it. Returns the rest of the text.
const char* next_chunk(char* dest, const char* text, size_t size);

}  // namespace kvn
