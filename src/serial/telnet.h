// The telnet layer of the virtual modem's `telnet` option, so that a node can call and be called
// through the telnet front ends of BBSes on the internet: at the start of a call it offers binary
// mode and no go-ahead both ways, answers the peer's requests (the two it offers are granted,
// every other one refused), takes the peer's commands out of the data, and doubles IAC bytes in
// the data it sends, so that XMODEM blocks pass intact.
//
// Owns nothing global: one codec per call, held by the virtual modem.
#pragma once

#include <cstddef>
#include <cstdint>

#include "serial/line.h"

namespace kvn {

class TelnetCodec {
 public:
  static constexpr uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251;
  static constexpr uint8_t kSb = 250, kSe = 240;
  static constexpr uint8_t kBinary = 0, kSuppressGoAhead = 3;

  // A new call: the offers go to `wire`.
  void start(ByteQueue& wire);
  // Bytes from the peer: the data goes to `data`, the answers to its requests to `wire`.
  void decode(const uint8_t* p, size_t n, ByteQueue& data, ByteQueue& wire);
  // Data for the peer, with every IAC byte doubled.
  static void encode(const uint8_t* p, size_t n, ByteQueue& wire);

 private:
  enum class Parse { data, iac, verb, sub, sub_iac };
  // Per option, for this side (WILL) and for the peer (DO): off, asked (our offer unanswered), on.
  enum class Opt : uint8_t { off, asked, on };
  static bool supported(uint8_t option) { return option == kBinary || option == kSuppressGoAhead; }
  void negotiate(uint8_t verb, uint8_t option, ByteQueue& wire);

  Parse parse_ = Parse::data;
  uint8_t verb_ = 0;
  bool after_cr_ = false;
  bool peer_refused_binary_ = false;  // then a CR from the peer comes as CR NUL, as in plain telnet
  Opt ours_[256] = {};
  Opt theirs_[256] = {};
};

}  // namespace kvn
