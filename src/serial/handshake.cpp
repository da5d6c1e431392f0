// The link handshake, both halves, and the answering side's speed search.
#include "common/host.h"
#include "serial/handshake.h"

#include "common/hostfiles.h"
#include "common/netconfig.h"
#include "common/timekeeping.h"
#include "platform/platform.h"
#include "serial/driver.h"
#include "serial/modem.h"

namespace kvn {

namespace {

// The sync sequence the calling side sends. All three have the high bit set, so no modem report
// or echo (7-bit text) can ever match it, and none of them or of their complements (the reply,
// 5Ah 3Ch 69h) is CR, ACK, XON/XOFF or a block-protocol control byte.
constexpr uint8_t kSync[3] = {0xA5, 0xC3, 0x96};
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kNudge = 0x0D;

constexpr int kCallAttempts = 20;
constexpr int kNudges = 5;
constexpr uint16_t kSyncWindowTenths = 40;
constexpr uint16_t kSpeedSearchTenths = 1200;
constexpr uint16_t kAttemptTenths = 50;  // the pause and the sync window of one answering attempt
constexpr int kAckSilenceSeconds = 10;
constexpr unsigned kCrashNoSpeed = 0xDDDD;

uint8_t sync_reply(int i) { return static_cast<uint8_t>(~kSync[i]); }

// Sleeps until a character is waiting or `tenths` have passed: the nudges stop as soon as a byte is
// waiting, so their pause need not outlast it.
void wait_for_input(ComLine& line, uint16_t tenths) {
  Timer t;
  start_timer(t, tenths);
  while (time_left(t) && !com_char_ready(line) && !stop_requested()) give_up_slice();
}

// The answering side has seen the whole sync sequence: reply, then wait for the ACK until 10 s
// pass without a byte. A peer that keeps sending other bytes cannot hold the line past the
// handshake's own limit: the wait ends one ACK wait after it, so a reply sent just before the
// limit still gets its answer.
bool reply_and_await_ack(ComLine& line, const Timer& limit) {
  for (int i = 0; i < 3; ++i) com_putc(line, sync_reply(i));
  Timer hard;
  start_timer(hard, static_cast<uint16_t>(time_left(limit) + kAckSilenceSeconds * 10));
  int silent = 0;
  while (silent < kAckSilenceSeconds && time_left(hard)) {
    int c = com_getc_timed(line, 1);
    if (c == kAck) return true;
    if (c >= 0) {
      silent = 0;
    } else if (!com_carrier(line) || stop_requested()) {
      return false;
    } else {
      ++silent;
    }
  }
  return false;
}

int top_speed_index(int max_speed) {
  for (int i = kSpeedCount - 1; i >= 0; --i) {
    if (speed_table_value(i) <= max_speed) return i;
  }
  crash(kCrashNoSpeed);
}

// One attempt of the calling side: true once the whole sync reply came back and ACK went out.
bool await_sync_reply(ComLine& line) {
  int matched = 0;
  Timer t;
  start_timer(t, kSyncWindowTenths);
  while (time_left(t) && com_carrier(line)) {
    if (!com_char_ready(line)) {
      if (stop_requested()) return false;
      give_up_slice();
      continue;
    }
    int c = com_getc(line);
    if (c != sync_reply(matched)) {
      matched = 0;
      continue;
    }
    if (++matched == 3) {
      delay(1);
      com_putc(line, kAck);
      return true;
    }
  }
  return false;
}

void nudge(ComLine& line) {
  for (int i = 0; i < kNudges && !com_char_ready(line); ++i) {
    com_putc(line, kNudge);
    wait_for_input(line, 2);
  }
}

// The answering half within `limit`, the handshake's overall time.
bool answer_sync_within(ComLine& line, int attempts, const Timer& limit) {
  bool ok = false;
  for (int attempt = 1;; ++attempt) {
    int matched = 0;
    delay(10);
    Timer t;
    start_timer(t, kSyncWindowTenths);
    while (time_left(t) && !ok && com_carrier(line)) {
      if (!com_char_ready(line)) {
        if (stop_requested()) return false;
        give_up_slice();
        continue;
      }
      int c = com_getc(line);
      if (c != kSync[matched]) {
        matched = 0;  // the byte is not tried again as a first byte
        continue;
      }
      if (++matched == 3) {
        ok = reply_and_await_ack(line, limit);
        matched = 0;
      }
    }
    if (ok || attempt >= attempts || !time_left(limit) || stop_requested() || !com_carrier(line)) break;
  }
  return ok;
}

}  // namespace

// Its attempts take 5 s each when nothing comes: that is its limit.
bool answer_sync(ComLine& line, int attempts) {
  Timer limit;
  start_timer(limit, static_cast<uint16_t>(attempts > 1000 ? 65535 : attempts * kAttemptTenths));
  return answer_sync_within(line, attempts, limit);
}

bool answer_speed_search(ComLine& line, const Host& host) {
  Timer t;
  start_timer(t, kSpeedSearchTenths);
  int top = top_speed_index(host.netconfig.max_speed);
  int i = top;
  bool ok;
  do {
    com_set_speed(line, speed_table_value(i));
    ok = answer_sync_within(line, 1, t);
    if (!ok) {
      if (--i < 0) i = top;
      delay(1);
    }
  } while (!ok && time_left(t) && !stop_requested() && com_carrier(line));
  return ok;
}

bool call_sync(ComLine& line, Host& host) {
  Timer settle;
  start_timer(settle, 10);
  while (time_left(settle)) {
    if (com_getc_timed(line, 1) >= 32) break;
  }
  bool ok = false;
  for (int attempt = 0; attempt < kCallAttempts && !stop_requested(); ++attempt) {
    com_purge_output(line);
    for (uint8_t b : kSync) com_putc(line, b);
    ok = await_sync_reply(line);
    if (ok || !com_carrier(line)) break;
    nudge(line);
  }
  if (!ok) modem_hangup(line, host);
  return ok;
}

}  // namespace kvn
