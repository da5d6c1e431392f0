// The record of letters delivered here, or held for their next hop, so that a batch its sender
// sends again (it never saw our acknowledgement) is not delivered twice.
#include "common/host.h"
#include "mail/delivered.h"

#include <cstring>

#include "common/bytes.h"
#include "common/tables.h"
#include "common/timekeeping.h"
#include "platform/platform.h"

namespace kvn {

namespace {

constexpr uint8_t kPad = 0x1A;

}  // namespace

uint64_t letter_digest(const std::string& channel, const std::vector<uint8_t>& raw) {
  // FNV-1a over the channel and the letter's bytes without the block padding, so a letter sent in
  // blocks of another size is the same letter.
  uint64_t h = 14695981039346656037ull;
  auto mix = [&h](uint8_t b) {
    h ^= b;
    h *= 1099511628211ull;
  };
  for (char c : channel) mix(static_cast<uint8_t>(c));
  mix(0);
  for (uint8_t b : raw) {
    if (b != kPad) mix(b);
  }
  return h;
}

std::string delivered_path(Host& host) { return net_path(host, kDeliveredFile); }

void DeliveredLetters::load(Host& host) {
  records_.clear();
  used_.clear();
  std::vector<uint8_t> bytes;
  if (!read_whole_file(delivered_path(host), bytes)) return;
  uint16_t day = today();
  bool expired = false;
  for (size_t at = 0; at + DeliveredRecord::kSize <= bytes.size(); at += DeliveredRecord::kSize) {
    DeliveredRecord r;
    std::memcpy(r.data(), bytes.data() + at, DeliveredRecord::kSize);
    // A day ahead of today is a clock set back: kept, it would never expire otherwise.
    if (r.day() > day || day - r.day() >= kDeliveredDays) {
      expired = true;
      continue;
    }
    records_.push_back(r);
  }
  used_.assign(records_.size(), false);
  if (!expired) return;
  std::vector<uint8_t> kept;
  for (const auto& r : records_) kept.insert(kept.end(), r.data(), r.data() + DeliveredRecord::kSize);
  replace_file(delivered_path(host), kept.data(), kept.size());
}

bool DeliveredLetters::seen(uint64_t digest, int& reason) {
  for (size_t i = 0; i < records_.size(); ++i) {
    if (used_[i] || records_[i].digest() != digest) continue;
    used_[i] = true;  // two equal letters in one batch are two letters
    reason = records_[i].reason();
    return true;
  }
  return false;
}

void DeliveredLetters::add(Host& host, uint64_t digest, int reason) {
  DeliveredRecord r;
  r.set_digest(digest);
  r.set_day(today());
  r.set_reason(static_cast<uint8_t>(reason));
  int fd = open_with_retries(delivered_path(host), OpenMode::update);
  if (fd < 0) fd = open_with_retries(delivered_path(host), OpenMode::create);
  if (fd < 0) return;
  long long end = file_size(fd);
  // A record cut short by a full disk would shift every later one: start at a record's edge.
  uint64_t at = end < 0 ? 0 : static_cast<uint64_t>(end) / DeliveredRecord::kSize * DeliveredRecord::kSize;
  write_exact_at(fd, at, r.data(), DeliveredRecord::kSize);
  close_file(fd);
}

}  // namespace kvn
