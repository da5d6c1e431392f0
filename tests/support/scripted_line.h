// A line whose other end is a script on the clock (the fake one in unit tests): the peer's bytes
// become readable at the times it chose, and everything our end sends is kept for the test. With
// the fake clock the driver's waits step straight to the peer's next byte, so a peer that trickles
// one byte a second for ten minutes costs no real time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/platform.h"
#include "serial/driver.h"
#include "serial/line.h"
#include "transfer/xmodem.h"

namespace kvn::test {

class ScriptedLine : public LineBackend {
 public:
  // Called whenever the driver looks at the line, with the tenths since the line was attached; it
  // may queue input with send_at and say when it next wants to be called (wake_at, -1: never).
  std::function<void(ScriptedLine&, uint32_t now)> peer;

  // `bytes` become readable `at` tenths after the line was attached.
  void send_at(uint32_t at, const std::string& bytes) {
    for (char c : bytes) pending_.push_back({at, static_cast<uint8_t>(c)});
  }
  void wake_at(long at) { wake_ = at; }
  void drop_carrier() { carrier_ = false; }
  bool carrier() const { return carrier_; }
  uint32_t now() const { return monotonic_tenths() - start_; }

  // What the line tells the driver of its pace (LineBackend::pace_bps): unknown unless a test sets it.
  long pace = 0;

  std::string sent;               // every byte our end wrote
  std::deque<uint32_t> sent_when;  // and when (tenths since attached), byte by byte
  int dtr_drops = 0;    // hang-ups
  bool hung_up = false;  // our end lowered DTR, which ends the peer's call

  void init() override {}
  void set_dtr(bool on) override {
    if (!on && carrier_) {
      ++dtr_drops;
      hung_up = true;
      carrier_ = false;
    }
  }
  void purge_output() override {}
  uint16_t status() override {
    step();
    uint16_t s = kStatusOutputEmpty;
    if (carrier_) s |= kStatusCarrier;
    if (due()) s |= kStatusCharReady;
    return s;
  }
  int read(uint8_t* buf, int n) override {
    step();
    int got = 0;
    while (got < n && due()) {
      buf[got++] = pending_.front().second;
      pending_.pop_front();
    }
    return got;
  }
  // The bytes read would take now: those due, up to the first still to come.
  int buffered() const override {
    int n = 0;
    for (uint32_t t = now(); carrier_ && n < static_cast<int>(pending_.size()) && pending_[n].first <= t;) ++n;
    return n;
  }
  int write(const uint8_t* buf, int n) override {
    if (!carrier_) return n;  // a dead line takes and loses bytes
    sent.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    sent_when.insert(sent_when.end(), static_cast<size_t>(n), now());
    step();
    return n;
  }
  // No modem between the peer and us, and every byte written is gone at once.
  uint16_t line_info() const override { return kLineOutputSeen | kLineNoPhysicalModem; }
  void set_speed(long bps) override { speed_ = bps; }
  long speed() const override { return speed_; }
  long pace_bps() const override { return pace; }
  int pump() override {
    step();
    // The peer was just called: a wake-up it asked for earlier is spent, and bytes behind a lost
    // carrier never come. Either left standing would make every wait end at once, and a wait on
    // the fake clock that ends at once never moves the clock on.
    if (wake_ >= 0 && wake_ <= static_cast<long>(now())) wake_ = -1;
    long next = wake_;
    if (carrier_ && !pending_.empty() &&
        (next < 0 || static_cast<long>(pending_.front().first) < next)) {
      next = pending_.front().first;
    }
    if (next < 0) return -1;
    long ms = (next - static_cast<long>(now())) * 100;
    return ms < 0 ? 0 : static_cast<int>(ms);
  }

 private:
  bool due() const { return carrier_ && !pending_.empty() && pending_.front().first <= now(); }
  void step() {
    if (peer && carrier_) peer(*this, now());
  }
  std::deque<std::pair<uint32_t, uint8_t>> pending_;
  long wake_ = -1;
  bool carrier_ = true;
  long speed_ = 38400;
  uint32_t start_ = monotonic_tenths();
};

// A peer that sends `blocks` 1024-byte CRC blocks of `fill` (-1: without end) as one transfer, each
// when our end has invited or acknowledged the one before, then EOT.
inline void send_blocks(ScriptedLine& line, long blocks, char fill) {
  auto acked = std::make_shared<size_t>(0);
  auto started = std::make_shared<bool>(false);
  line.peer = [=](ScriptedLine& l, uint32_t now) {
    if (!*started) {
      if (l.sent.find('C') == std::string::npos) return;
      *started = true;
    } else {
      size_t acks = 0;
      for (char c : l.sent) acks += c == 0x06;
      if (acks == *acked) return;
      *acked = acks;
    }
    long n = static_cast<long>(*acked) + 1;
    if (blocks >= 0 && n > blocks) {
      if (n == blocks + 1) l.send_at(now, "\x04");
      return;
    }
    std::string data(1024, fill);
    uint16_t crc = crc16(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    std::string f;
    f += '\x02';
    f += static_cast<char>(n & 0xFF);
    f += static_cast<char>(255 - (n & 0xFF));
    f += data;
    f += static_cast<char>(crc >> 8);
    f += static_cast<char>(crc & 0xFF);
    l.send_at(now, f);
  };
}

// Attaches a new scripted line as port 0 and returns it (the driver owns it).
inline ScriptedLine& attach_scripted_line() {
  auto line = std::make_unique<ScriptedLine>();
  ScriptedLine& ref = *line;
  serial_attach_line(0, std::move(line));
  return ref;
}

}  // namespace kvn::test
