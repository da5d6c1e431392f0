// Receiving one file by the block protocol so that nothing half-received ever stands under its
// final name: the transfer goes into a new empty directory beside that name, and its file is moved
// into place only when the transfer has ended well.
//
// Owns: nothing.
#pragma once

#include <string>

#include "transfer/xmodem.h"

namespace kvn {

// reply: answers the pending command first (receive_reply of the exchange: refusal "System error"
// when nothing can be created there, acceptance otherwise), as with rcv_block_file. Without it, a
// transfer that cannot be stored is still received, and dropped, so that the exchange stays in
// step. An existing file of the final name is never replaced: the receipt fails and that file
// stays. Returns 1 when the file stands complete as `name` in `directory` (make_path).
int receive_whole(const std::string& directory, const std::string& name, ReceiveReply reply);

// Receives one transfer and keeps nothing of it; its result as readfile gives it.
int discard_transfer();

// Removes the work directories and files of receipts (ours and the external program's: hidden
// names beginning ".kvn-rcv-" or ".kvn-zm-") that a killed run left in `directory`; what they
// hold was never whole. Returns how many went.
int remove_left_receipts(const std::string& directory);

}  // namespace kvn
