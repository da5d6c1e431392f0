// The time slice: every polling loop of the networker blocks here in poll() instead of spinning.
#include "platform/platform.h"

#include <cerrno>
#include <poll.h>

namespace kvn {

void fake_clock_advance_ms(uint64_t ms);
int stop_wake_fd();
void drain_stop_wake();

namespace {

constexpr int kSliceMs = 10;
constexpr int kMaxWatches = 16;

struct Slot {
  bool used = false;
  Watch w;
};
Slot slots[kMaxWatches];

}  // namespace

int watch_add(const Watch& w) {
  for (int i = 0; i < kMaxWatches; ++i) {
    if (!slots[i].used) {
      slots[i].used = true;
      slots[i].w = w;
      return i;
    }
  }
  return -1;
}

void watch_update(int handle, short events) {
  if (handle >= 0 && handle < kMaxWatches && slots[handle].used) slots[handle].w.events = events;
}

void watch_remove(int handle) {
  if (handle >= 0 && handle < kMaxWatches) slots[handle] = Slot{};
}

int watches_waiting() {
  int n = 0;
  for (const Slot& s : slots) n += s.used && s.w.fd >= 0 && s.w.events;
  return n;
}

void wait_events(int max_ms) {
  struct pollfd fds[kMaxWatches + 1];
  int owner[kMaxWatches + 1];
  int n = 0;
  for (int i = 0; i < kMaxWatches; ++i) {
    if (slots[i].used && slots[i].w.fd >= 0 && slots[i].w.events) {
      fds[n] = {slots[i].w.fd, slots[i].w.events, 0};
      owner[n++] = i;
    }
  }
  int wake = stop_wake_fd();
  if (wake >= 0) {
    fds[n] = {wake, POLLIN, 0};
    owner[n++] = -1;
  }
  int timeout = fake_clock_active() ? 0 : max_ms;
  // On the fake clock a slice with nothing to look at is only the clock's step: a test that waits
  // out minutes of protocol time then takes no system call per slice.
  int r = n == 0 && fake_clock_active() ? 0 : ::poll(fds, static_cast<nfds_t>(n), timeout);
  if (fake_clock_active()) fake_clock_advance_ms(static_cast<uint64_t>(max_ms));
  if (r <= 0) return;
  for (int k = 0; k < n; ++k) {
    if (!fds[k].revents) continue;
    if (owner[k] < 0) {
      drain_stop_wake();
      continue;
    }
    Slot& s = slots[owner[k]];
    if (s.used && s.w.ready) s.w.ready(s.w.ctx, fds[k].revents);
  }
}

// The keyboard is not watched: a key nobody reads (during a call) would keep every slice from
// waiting at all. A key is still taken within one slice.
void give_up_slice() { wait_events(kSliceMs); }

}  // namespace kvn
