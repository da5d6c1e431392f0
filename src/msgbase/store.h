// Storing a message as a new message of a message file: msg_store re-reads the file's header from
// disk (the host may have stored since it was last read) and writes the message at its write
// position, msg_link gives it its number, links it into the room list or the recipient's mailbox,
// archives it and moves the write position past it. In that order, with nothing else using the
// sector buffer or the headers in between.
//
// Other writers (the host, the host kit) share the files: msg_store takes an advisory write lock
// on the whole message or mail file (platform's lock_whole_file, an open file description lock)
// before it reads the header, and msg_link lets it go once the header is written back, so no
// other store starts or ends in between. Under the lock msg_link also takes the room list or the
// mailbox as the other writer left it (room_take_stored_list), so its locator is not written over.
// A lock held elsewhere for more than 15 s is logged and the store goes ahead without it.
//
// Durability: the store's sectors reach the kernel as they fill; msg_flush commits the file once
// (sectors before the header that makes them live), the room record and the log record are
// committed as they are written, and the final header write is committed.
//
// Owns: the special words, the shouting thresholds, the lock of the store in progress.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/host.h"
#include "common/records.h"

namespace kvn {

// Stores m into f (the host's msgs for a room message, its mail for a letter). False when the file
// cannot be stored into (damaged header; logged). 0xFF bytes are dropped from every field; a
// dropped byte is logged, and its Aide-room notice waits until the caller is done with the message
// (post_pending_notices).
bool msg_store(Host& host, MessageFile& f, MessageRecord& m);
// Links the message just stored into f: a room message into the current room's list (host.roombuf),
// a letter into the mailbox of log record `log` (nullptr: nobody's) numbered log_no (or -1).
bool msg_link(Host& host, MessageFile& f, MessageRecord& m, UserLogRecord* log, int log_no);

void room_add_msg(Host& host, uint32_t number, uint16_t sector);
void mailbox_add(Host& host, UserLogRecord& log, int log_no);
bool mailbox_has_room(const Host& host, UserLogRecord& log);

void fix_caps(char* text);
void sentence_case(char* text);
void fix_words(char* text);
// The room in use whose name holds name, case ignored: with unique, a whole-name match wins over
// partial ones and several partial matches give -1; without, the first match. -1 when none.
int find_room(const Host& host, const char* name, bool unique);

// True between the start of msg_store and the end of msg_link: Aide-room notices wait meanwhile.
bool store_in_progress(const Host& host);

}  // namespace kvn
