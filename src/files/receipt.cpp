// Receiving into a work directory and moving the file into place.
#include "files/receipt.h"

#include <cerrno>

#include "common/netlog.h"
#include "common/tables.h"
#include "platform/platform.h"
#include "transfer/xmodem.h"

namespace kvn {

namespace {

// Hidden, so a download room never offers it, and never a name a peer's file is stored under.
constexpr const char* kWorkPrefix = ".kvn-rcv-";

}  // namespace

int discard_transfer() {
  return readfile([](const uint8_t*, int) { return 1; });
}

int receive_whole(const std::string& directory, const std::string& name, ReceiveReply reply) {
  std::string final_path = make_path(directory, name);
  std::string work;
  if (!make_unique_directory(make_path(directory, kWorkPrefix), work)) {
    int err = errno;
    if (reply) reply(false);
    netlog_event(as_notice(kEvOpenFailed), "%s (%d)", final_path.c_str(), err);
    if (!reply) discard_transfer();
    return 0;
  }
  std::string partial = make_path(work, name);
  int ok = rcv_block_file(partial, reply);
  if (ok && !move_file(partial, final_path, false)) {
    netlog_event(as_notice(kEvText), "Can't move %s into place (%d)", final_path.c_str(), errno);
    ok = 0;
  }
  remove_tree(work);
  return ok;
}

}  // namespace kvn
