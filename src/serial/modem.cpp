// Modem control: only the command texts and result words of netconfg.inp, nothing built in.
#include "common/host.h"
#include "serial/modem.h"

#include <cstring>
#include <string>

#include "common/hostfiles.h"
#include "common/netconfig.h"
#include "common/netlog.h"
#include "common/text.h"
#include "common/timekeeping.h"
#include "platform/platform.h"
#include "serial/driver.h"

namespace kvn {

namespace {

// With up to a second of carrier polling in each attempt, a modem that never lets go is given
// roughly 15 s, plus the pauses, before modem_reset crashes.
constexpr int kResetAttempts = 15;
constexpr int kCarrierDropSteps = 10;
constexpr unsigned kCrashModemHoldsCarrier = 6;
constexpr uint16_t kDialTimeoutTenths = 900;
constexpr uint16_t kHangupWaitTenths = 300;
constexpr size_t kResultLineMax = 250;

void discard_input(ComLine& line) {
  while (com_char_ready(line)) com_getc(line);
}

// The index of the #result entry the whole line equals, or -1.
int match_result(const Host& host, const std::string& text) {
  // Unset entries are skipped and the first match in table order wins. Case is ignored but length
  // is not: a line "CONNECT 2400" does not match an entry "CONNECT".
  for (int i = 0; i < kResultEntries; ++i) {
    if (host.netconfig.results[i].text[0] && equal_nocase(text.c_str(), host.netconfig.results[i].text)) return i;
  }
  return -1;
}

// One modem reset attempt: false while the modem still holds the carrier after DTR went down.
bool drop_dtr_attempt(ComLine& line, Host& host) {
  com_lower_dtr(line);
  // Stays 0 when there was no carrier to begin with, so an idle line passes at once; a carrier
  // gone at the third check leaves 3, which also passes.
  int steps = 0;
  if (com_carrier(line)) {
    while (steps < kCarrierDropSteps) {
      delay(1);
      ++steps;
      if (!com_carrier(line)) break;
    }
  }
  modem_pause(line, 5);
  fossil_set_speed(line.port, host.netconfig.max_speed);
  modem_pause(line, 5);
  return steps < kCarrierDropSteps;
}

}  // namespace

// The pauses a physical modem needs (DTR settling, time to take in a command) are not spent on the
// driver's own virtual modem, nor where there is no modem at all: those act at once.
void modem_pause(ComLine& line, uint32_t tenths) {
  if (!(com_line_info(line) & kLineNoPhysicalModem)) delay(tenths);
}

void modem_send(ComLine& line, const Host& host, const char* text) {
  for (const char* p = text; *p; ++p) {
    com_putc(line, static_cast<unsigned char>(*p));
    // The pause follows every character, so a 10-character command with char_pause 2 takes 2 s on
    // a physical modem.
    modem_pause(line, host.netconfig.char_pause);
  }
}

void modem_reset(ComLine& line, Host& host) {
  com_init(line);
  bool dropped = false;
  for (int attempt = 0; attempt < kResetAttempts && !dropped; ++attempt) dropped = drop_dtr_attempt(line, host);
  // Nothing is sent to a modem that is still online, where the command text would go to the remote
  // end as data.
  if (!dropped) crash(kCrashModemHoldsCarrier);
  KVN_DEBUG_EVENT(host, kDebugCommunication, ">sending %s", host.netconfig.modem_reset);
  modem_send(line, host, host.netconfig.modem_reset);
  modem_pause(line, host.netconfig.reset_pause);
  KVN_DEBUG_EVENT(host, kDebugCommunication, ">sending %s", host.netconfig.modem_init);
  modem_send(line, host, host.netconfig.modem_init);
  modem_pause(line, host.netconfig.init_pause);
  com_purge_output(line);
}

bool modem_answers(ComLine& line, Host& host, uint32_t tenths) {
  discard_input(line);
  modem_send(line, host, "AT\r");
  Timer t;
  // The timer takes 16 bits, so tenths must not exceed 65535.
  start_timer(t, static_cast<uint16_t>(tenths));
  bool text = false;
  while (time_left(t) && !stop_requested()) {
    if (!com_char_ready(line)) {
      give_up_slice();
      continue;
    }
    int c = com_getc(line);
    // Any answer line (OK, an echo, a result word) says something is there.
    if ((c == '\r' || c == '\n') && text) {
      discard_input(line);
      return true;
    }
    text = text || (c > ' ' && c < 127);
  }
  return false;
}

int modem_dial(ComLine& line, Host& host, int16_t node_speed, const std::string& cmd) {
  int speed = host.netconfig.max_speed;  // already held as speed / 10
  if (!host.netconfig.lock_dte() && node_speed < speed) speed = node_speed;
  // The reset has to come before the speed is set, because it puts the port at max_speed itself.
  modem_reset(line, host);
  com_set_speed(line, speed);
  // Answers to the reset and init strings may still be waiting; left there, they could be taken
  // for the result of the dial.
  discard_input(line);
  KVN_DEBUG_EVENT(host, kDebugCommunication, ">sending %s", cmd.c_str());
  modem_send(line, host, cmd.c_str());

  Timer t;
  start_timer(t, kDialTimeoutTenths);
  std::string text;
  while (time_left(t) && !stop_requested()) {
    if (!com_char_ready(line)) {
      give_up_slice();
      continue;
    }
    int c = com_getc(line);
    if (c >= 32 && c <= 127) {
      // Characters past the limit are dropped, but the line still runs on to its CR.
      if (text.size() < kResultLineMax) text += static_cast<char>(c);
    } else if (c == '\r' && !text.empty()) {
      KVN_DEBUG_EVENT(host, kDebugCommunication, ">got %s", text.c_str());
      int k = match_result(host, text);
      if (k >= 0) return k;
      // An echo of the command or an unlisted word ends up here, and the wait goes on against the
      // same 90 s timer. Line feeds and empty lines never reach the comparison.
      text.clear();
    }
  }
  KVN_DEBUG_EVENT(host, kDebugCommunication, ">Timed out");
  // A stop request also leaves the loop this way; in both cases DTR goes down so that the modem
  // does not go on with the call.
  com_lower_dtr(line);
  return kDialTimedOut;
}

// Takes at most one byte per call and keeps its place in ring.match, so the watcher has to keep
// calling: with "RING" the fourth matching byte returns true. ring.seen is left to the caller.
bool modem_ring(ComLine& line, const Host& host, RingWatch& ring) {
  const char* text = host.netconfig.modem_ring;
  size_t len = strlen(text);
  if (len == 0) return (com_status(line) & kStatusRing) != 0;
  if (!com_char_ready(line)) return false;
  // A completed match leaves the index at len, so the next ring starts over here.
  if (ring.match >= len) ring.match = 0;
  int c = com_getc(line);
  if (c == static_cast<unsigned char>(text[ring.match])) return ++ring.match == len;
  ring.match = 0;
  return false;
}

void modem_hangup(ComLine& line, Host& host) {
  KVN_DEBUG_EVENT(host, kDebugCommunication, ">Waiting for xmit to complete");
  Timer t;
  // Output drains first, since dropping DTR would cut off the last bytes. Losing the carrier ends
  // this wait early, and each of the two waits has its own 30 s, so a hangup can take a minute.
  start_timer(t, kHangupWaitTenths);
  while (!com_output_empty(line) && com_carrier(line) && time_left(t)) give_up_slice();
  KVN_DEBUG_EVENT(host, kDebugCommunication, ">Xmit complete, attempting to drop DTR to hang up");
  com_lower_dtr(line);
  KVN_DEBUG_EVENT(host, kDebugCommunication, ">DTR dropped");
  start_timer(t, kHangupWaitTenths);
  while (com_carrier(line) && time_left(t)) give_up_slice();
  KVN_DEBUG_EVENT(host, kDebugCommunication, ">Carrier lost");
}

}  // namespace kvn
