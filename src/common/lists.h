// Lists of fixed records that the host appends to while a running networker may be sending them
// (mail lists, routed-mail lists). Every writer holds an open file description lock on the whole
// list for its change, and makes its change only to the file the path still names once it holds
// the lock; so a record appended after the networker read the list is never removed unsent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kvn {

// Appends `n` bytes at the end of the list at `path`, creating it when absent. 0 or the errno of
// the failure; `opened` (when given) tells whether the list could be opened at all.
int append_to_list(const std::string& path, const void* data, size_t n, bool* opened = nullptr);

// The list's bytes as one writer left them: what a send of it carries. False when it cannot be
// read (errno set; ENOENT when there is none).
bool read_list(const std::string& path, std::vector<uint8_t>& out);

// What is left of a list once `sent`, its bytes as read_list gave them, went out.
enum class ListLeft {
  none,  // the list held just those bytes and is removed (or was gone already)
  rest,  // records appended since are left, alone, in the list
  all,   // the list could not be settled or is not what was sent: left as it is, to go again
};
ListLeft drop_sent(const std::string& path, const std::vector<uint8_t>& sent);

// A list moved whole to `to` under its lock, out of the way of the writers (a new append starts a
// new list at `path`); false when there is none or it could not be had.
bool take_list(const std::string& path, const std::string& to);
// A list taken with take_list goes back to `path`, followed by what was appended there since;
// false (the list left at `taken`) when that cannot be done.
bool put_back_list(const std::string& taken, const std::string& path);

// The list becomes what `keep` makes of its bytes as they are under the lock (none when absent);
// an empty result removes it. True when a list remains.
bool rewrite_list(const std::string& path,
                  const std::function<std::vector<uint8_t>(const std::vector<uint8_t>& now)>& keep);

}  // namespace kvn
