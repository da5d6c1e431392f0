// A list of queued file work (a request or send list of the host) and the record of its tries.
//
// An entry leaves its list only once its file went whole, or the other side refused it for good;
// one that did not complete (the transfer failed, the carrier went, the call never reached it)
// stays for the next call, and after kFileTries calls without success it is dropped with an Aide
// notice. The list keeps the host's format; the count of failed calls of each entry is the
// networker's own file beside it, the list's name with ".try" added, never read by the host:
// records of the entry's image followed by the count (2 bytes, little-endian), no header.
//
// Owns: nothing beyond one call's pass over one list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kvn {

constexpr int kFileTries = 5;

// What became of one entry in a call.
enum class EntryOutcome {
  done,     // the file went whole
  refused,  // refused for good (no such file, refused name, already there): no use trying again
  failed,   // did not complete, or not reached: tried again next call
};

class FileQueue {
 public:
  FileQueue(std::string list, size_t record_size);
  // Reads the list and the record of its tries; false when the list cannot be read.
  bool load();
  size_t size() const { return entries_.size(); }
  const uint8_t* entry(size_t i) const { return entries_[i].data(); }
  // What entry i came to this call (every entry starts as failed: not reached).
  void set(size_t i, EntryOutcome outcome) { outcomes_[i] = outcome; }
  // Writes back the entries that failed, after the ones the host added to the list meanwhile are
  // kept too; deletes list and record when none is left. `dropped` hears of each entry that failed
  // its kFileTries-th call (it leaves the list). True when entries remain.
  bool finish(const std::function<void(const uint8_t* entry, int tries)>& dropped);

  static std::string tries_path(const std::string& list) { return list + ".try"; }

 private:
  std::string list_;
  size_t record_size_;
  size_t read_length_ = 0;  // how much of the list this call read
  std::vector<std::vector<uint8_t>> entries_;
  std::vector<int> tries_;
  std::vector<EntryOutcome> outcomes_;
};

}  // namespace kvn
