// The other networker of a call, played on a ScriptedLine: it sends each message of its script as
// one block transfer (the identification first, then commands) and, after each, receives whatever
// our end sends back as one transfer (a reply, a file), acknowledging every block. It follows the
// turns of the exchange, not their meaning: a script that is out of step with what our end
// expects simply meets time-outs, which on the fake clock cost nothing.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/scripted_line.h"
#include "transfer/xmodem.h"

namespace kvn::test {

struct CallerScript {
  std::vector<std::string> transfers;  // sent in order; the first is the identification
  bool one_k = true;                   // 1024-byte blocks where the invitation allows CRC
  bool hang_up_at_end = true;          // drop the carrier once the script is done
  bool handshake = false;              // first the calling half of the link handshake
};

// The link handshake's bytes, as both ends of a call hold them.
inline const std::string& sync_sequence() {
  static const std::string s("\xA5\xC3\x96", 3);
  return s;
}
inline const std::string& sync_reply() {
  static const std::string s("\x5A\x3C\x69", 3);
  return s;
}

class ScriptedCaller {
 public:
  // Installs itself as the line's peer; the object must outlive the call.
  ScriptedCaller(ScriptedLine& line, CallerScript script) : s_(std::move(script)) {
    if (s_.transfers.empty()) {
      state_ = done;
    } else {
      data_ = s_.transfers[0];
    }
    if (s_.handshake) state_ = syncing;
    line.peer = [this](ScriptedLine& l, uint32_t now) { step(l, now); };
  }
  size_t transfers_sent() const { return sent_; }
  bool finished() const { return state_ == done; }
  const std::vector<std::string>& received() const { return received_; }

 private:
  enum State { syncing, await_invite, await_block_ack, await_eot_ack, receiving, done };
  static constexpr uint32_t kReinvite = 30;  // tenths between our invitations when receiving

  void step(ScriptedLine& l, uint32_t now) {
    if (state_ == syncing) {
      sync(l, now);
      return;
    }
    if (state_ == receiving && now >= next_invite_ && rx_.empty() && !rx_started_) {
      l.send_at(now, "C");
      next_invite_ = now + kReinvite;
      l.wake_at(next_invite_);
    }
    while (seen_ < l.sent.size() && state_ != done) {
      uint8_t b = static_cast<uint8_t>(l.sent[seen_++]);
      if (state_ == receiving) {
        take_received(l, now, b);
      } else {
        take_answer(l, now, b);
      }
    }
    if (state_ == done && s_.hang_up_at_end) l.drop_carrier();
  }

  // The calling half: the sequence every 4 s until the whole reply has come, then ACK.
  void sync(ScriptedLine& l, uint32_t now) {
    if (l.sent.find(sync_reply(), seen_) != std::string::npos) {
      seen_ = l.sent.size();
      l.send_at(now + 1, "\x06");
      state_ = s_.transfers.empty() ? done : await_invite;
      return;
    }
    if (now >= next_invite_) {
      l.send_at(now, sync_sequence());
      next_invite_ = now + 40;
      l.wake_at(next_invite_);
    }
  }

  void start_next_send() {
    if (sent_ == s_.transfers.size()) {
      state_ = done;
      return;
    }
    data_ = s_.transfers[sent_];
    offset_ = 0;
    block_ = 1;
    state_ = await_invite;
  }

  void send_block(ScriptedLine& l, uint32_t now) {
    size_t size = crc_ && s_.one_k && data_.size() - offset_ > 128 ? 1024 : 128;
    std::string chunk = data_.substr(offset_, size);
    chunk.resize(size, static_cast<char>(kSub));
    std::string f;
    f += static_cast<char>(size == 1024 ? kStx : kSoh);
    f += static_cast<char>(block_);
    f += static_cast<char>(255 - block_);
    f += chunk;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(chunk.data());
    if (crc_) {
      uint16_t c = crc16(p, size);
      f += static_cast<char>(c >> 8);
      f += static_cast<char>(c & 0xFF);
    } else {
      uint8_t sum = 0;
      for (size_t i = 0; i < size; ++i) sum = static_cast<uint8_t>(sum + p[i]);
      f += static_cast<char>(sum);
    }
    last_size_ = size;
    l.send_at(now, f);
  }

  void take_answer(ScriptedLine& l, uint32_t now, uint8_t b) {
    switch (state_) {
      case await_invite:
        if (b != kCrcInvite && b != kNak) return;
        crc_ = b == kCrcInvite;
        if (data_.empty()) {
          l.send_at(now, std::string(1, static_cast<char>(kEot)));
          state_ = await_eot_ack;
        } else {
          send_block(l, now);
          state_ = await_block_ack;
        }
        return;
      case await_block_ack:
        if (b == kNak) {
          send_block(l, now);
        } else if (b == kAck) {
          offset_ += last_size_;
          block_ = static_cast<uint8_t>(block_ + 1);
          if (offset_ < data_.size()) {
            send_block(l, now);
          } else {
            l.send_at(now, std::string(1, static_cast<char>(kEot)));
            state_ = await_eot_ack;
          }
        }
        return;
      case await_eot_ack:
        if (b == kNak) l.send_at(now, std::string(1, static_cast<char>(kEot)));
        if (b != kAck) return;
        ++sent_;
        if (sent_ == 1) {  // the identification gets no answer
          start_next_send();
          return;
        }
        state_ = receiving;
        rx_.clear();
        got_.clear();
        rx_started_ = false;
        next_invite_ = now;
        return;
      default:
        return;
    }
  }

  void take_received(ScriptedLine& l, uint32_t now, uint8_t b) {
    if (rx_.empty()) {
      if (b == kEot) {
        l.send_at(now, std::string(1, static_cast<char>(kAck)));
        received_.push_back(got_);
        start_next_send();
        return;
      }
      if (b != kSoh && b != kStx) return;
      rx_started_ = true;
    }
    rx_ += static_cast<char>(b);
    size_t size = static_cast<uint8_t>(rx_[0]) == kStx ? 1024 : 128;
    if (rx_.size() < 3 + size + 2) return;
    got_ += rx_.substr(3, size);
    rx_.clear();
    l.send_at(now, std::string(1, static_cast<char>(kAck)));
  }

  CallerScript s_;
  State state_ = await_invite;
  size_t seen_ = 0, sent_ = 0, offset_ = 0, last_size_ = 128;
  uint8_t block_ = 1;
  bool crc_ = true, rx_started_ = false;
  uint32_t next_invite_ = 0;
  std::string data_, rx_, got_;
  std::vector<std::string> received_;
};

}  // namespace kvn::test
