// Queued file work that survives a failed call.
#include "files/queue.h"

#include <cstring>

#include "common/bytes.h"
#include "common/lists.h"
#include "platform/platform.h"

namespace kvn {

// Carries fixed-size entries from one call to the next. load() splits the list into entries and
// pairs each with its failure count, the caller reports outcomes through set(), and finish()
// rewrites both files from what failed. load() must come before set(), because it sizes outcomes_.
FileQueue::FileQueue(std::string list, size_t record_size)
    : list_(std::move(list)), record_size_(record_size) {}

bool FileQueue::load() {
  std::vector<uint8_t> bytes;
  if (!read_whole_file(list_, bytes)) return false;
  read_length_ = bytes.size();
  // A tail shorter than a record makes no entry: 300 bytes of 124-byte records give two.
  for (size_t at = 0; at + record_size_ <= bytes.size(); at += record_size_) {
    entries_.emplace_back(bytes.begin() + static_cast<long>(at),
                          bytes.begin() + static_cast<long>(at + record_size_));
  }
  tries_.assign(entries_.size(), 0);
  outcomes_.assign(entries_.size(), EntryOutcome::failed);
  // Each counted entry matches one list entry of the same image, so two equal entries keep two
  // counts.
  std::vector<uint8_t> record;
  // Without a readable tries file every count stays 0 and the load still succeeds.
  if (!read_whole_file(tries_path(list_), record)) return true;
  std::vector<bool> matched(entries_.size(), false);
  size_t step = record_size_ + 2;
  for (size_t at = 0; at + step <= record.size(); at += step) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (matched[i] || std::memcmp(entries_[i].data(), &record[at], record_size_) != 0) continue;
      matched[i] = true;
      tries_[i] = get16(&record[at + record_size_]);
      break;
    }
  }
  return true;
}

bool FileQueue::finish(const std::function<void(const uint8_t*, int)>& dropped) {
  std::vector<uint8_t> list, record;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (outcomes_[i] != EntryOutcome::failed) continue;
    int tries = tries_[i] + 1;
    if (tries >= kFileTries) {
      dropped(entries_[i].data(), tries);
      continue;
    }
    list.insert(list.end(), entries_[i].begin(), entries_[i].end());
    record.insert(record.end(), entries_[i].begin(), entries_[i].end());
    uint8_t count[2];
    put16(count, static_cast<uint16_t>(tries));
    record.insert(record.end(), count, count + 2);
  }
  // What the host appended while the call ran is new work: it stays, untried. Taken under the
  // list's lock, so an append is either in what is kept or made to the list written here.
  bool remains = rewrite_list(list_, [&](const std::vector<uint8_t>& now) {
    std::vector<uint8_t> out = list;
    if (now.size() > read_length_) out.insert(out.end(), now.begin() + static_cast<long>(read_length_), now.end());
    return out;
  });
  if (!remains) {
    remove_file(tries_path(list_));
    return false;
  }
  if (record.empty()) {
    remove_file(tries_path(list_));
  } else {
    replace_file(tries_path(list_), record.data(), record.size());
  }
  return true;
}

}  // namespace kvn
