// Receiving into a work directory and moving the file into place.
#include "files/receipt.h"

#include <cerrno>
#include <string>
#include <vector>

#include "common/netlog.h"
#include "common/tables.h"
#include "platform/platform.h"
#include "transfer/xmodem.h"
#include "transfer/zmodem.h"

namespace kvn {

namespace {

// Hidden, so a download room never offers it, and never a name a peer's file is stored under.
constexpr const char* kWorkPrefix = ".kvn-rcv-";

bool starts_with(const std::string& s, const char* prefix) {
  // The compare length is clamped to the name's own, so a name shorter than the prefix simply
  // compares unequal.
  return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

}  // namespace

int remove_left_receipts(const std::string& directory) {
  std::vector<std::string> names;
  // An empty directory means the current one, which has to be listed as "."; one that cannot be
  // listed counts as nothing removed.
  if (!list_directory(directory.empty() ? "." : directory, names)) return 0;
  int removed = 0;
  for (const auto& name : names) {
    if (!starts_with(name, kWorkPrefix) && !starts_with(name, kZmWorkPrefix)) continue;
    if (remove_tree(make_path(directory, name))) ++removed;
  }
  return removed;
}

int discard_transfer(Call& call) {
  return readfile(call.xfer, [](const uint8_t*, int) { return 1; });
}

int receive_whole(Call& call, const std::string& directory, const std::string& name, ReceiveReply reply) {
  std::string final_path = make_path(directory, name);
  std::string work;
  if (!make_unique_directory(make_path(directory, kWorkPrefix), work)) {
    // Saved at once, since the reply and the calls after it may change errno before it is logged.
    int err = errno;
    if (reply) reply(false);
    netlog_event(call.host, as_notice(kEvOpenFailed), "%s (%d)", final_path.c_str(), err);
    if (!reply) discard_transfer(call);
    return 0;
  }
  std::string partial = make_path(work, name);
  int ok = rcv_block_file(call.xfer, partial, reply);
  // With false the move does not replace, so a file that took the name during the transfer stays
  // and the result becomes 0.
  if (ok && !move_file(partial, final_path, false)) {
    netlog_event(call.host, as_notice(kEvText), "Can't move %s into place (%d)", final_path.c_str(), errno);
    ok = 0;
  }
  // Reached after success and failure alike: it clears a partial file, or just the directory once
  // the file has moved out.
  remove_tree(work);
  return ok;
}

}  // namespace kvn
