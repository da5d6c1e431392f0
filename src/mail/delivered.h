// The networker's own record of the letters it delivered to mailboxes, or appended to a transit
// file for the next hop, in the last kDeliveredDays days: delivered.kvn in the net directory,
// never read by the host. A sender that did not see our acknowledgement of a batch sends it again
// in its next call; its letters found here are acknowledged and not delivered again.
//
// delivered.kvn: 16-byte records, no header: 0 digest (8, little-endian: letter_digest),
// 8 day number of the delivery (2), 10 reason of the check record made then (1; 0 delivered),
// 11 zero (5).
//
// Owns: nothing beyond one batch (a DeliveredLetters lives while a batch is handled).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/host.h"
#include "common/records.h"

namespace kvn {

constexpr const char* kDeliveredFile = "delivered.kvn";
constexpr int kDeliveredDays = 14;

struct DeliveredRecord : ByteImage<16> {
  uint64_t digest() const { return u32(0) | uint64_t{u32(4)} << 32; }
  void set_digest(uint64_t v) {
    set_u32(0, static_cast<uint32_t>(v));
    set_u32(4, static_cast<uint32_t>(v >> 32));
  }
  uint16_t day() const { return u16(8); }
  void set_day(uint16_t v) { set_u16(8, v); }
  uint8_t reason() const { return b[10]; }
  void set_reason(uint8_t v) { b[10] = v; }
};
static_assert(sizeof(DeliveredRecord) == 16);

// One letter's identity: where it went (`channel`: "M" a mailbox here, "R" and the destination's
// reduced id a transit file) and its network form as received, block padding left out.
uint64_t letter_digest(const std::string& channel, const std::vector<uint8_t>& raw);
std::string delivered_path(Host& host);

class DeliveredLetters {
 public:
  // Reads the record, dropping (and rewriting it without) what is older than kDeliveredDays.
  void load(Host& host);
  // Whether a letter of this digest was delivered before; its reason in `reason` then. Each
  // record answers once, so a batch holding two equal letters still has two.
  bool seen(uint64_t digest, int& reason);
  // Records a letter just delivered (or rejected with `reason`), in the file at once.
  void add(Host& host, uint64_t digest, int reason);

 private:
  std::vector<DeliveredRecord> records_;
  std::vector<bool> used_;
};

}  // namespace kvn
