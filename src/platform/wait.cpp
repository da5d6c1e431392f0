// The time slice: every polling loop of the networker blocks here in poll() instead of spinning.
#include "platform/platform.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <poll.h>

namespace kvn {

void fake_clock_advance_ms(uint64_t ms);
int stop_wake_fd();
void drain_stop_wake();

namespace {

constexpr int kSliceMs = 10;
constexpr int kMaxWatches = 16;

// A watch belongs to the thread that added it: a thread's time slice waits on its own
// descriptors and runs their callbacks alone, so two lines served by two threads (both ends of a
// call in one process) never touch each other's buffers. The table itself is shared: a lock
// guards it, never held while poll() waits or a callback runs.
struct Slot {
  bool used = false;
  Watch w;
  std::thread::id owner;
};
Slot slots[kMaxWatches];
std::mutex slots_lock;
// Moves on with every change of the table (under the lock), so that an answer of watches_waiting
// can be kept until it moves: a line asks at every wait, and the table rarely changes.
std::atomic<uint64_t> slots_changes{0};

}  // namespace

int watch_add(const Watch& w) {
  std::lock_guard<std::mutex> hold(slots_lock);
  for (int i = 0; i < kMaxWatches; ++i) {
    if (!slots[i].used) {
      slots[i].used = true;
      slots[i].w = w;
      slots[i].owner = std::this_thread::get_id();
      slots_changes.fetch_add(1, std::memory_order_release);
      return i;
    }
  }
  return -1;
}

void watch_update(int handle, short events) {
  std::lock_guard<std::mutex> hold(slots_lock);
  if (handle >= 0 && handle < kMaxWatches && slots[handle].used && slots[handle].w.events != events) {
    slots[handle].w.events = events;
    slots_changes.fetch_add(1, std::memory_order_release);
  }
}

void watch_remove(int handle) {
  std::lock_guard<std::mutex> hold(slots_lock);
  if (handle >= 0 && handle < kMaxWatches) slots[handle] = Slot{};
  slots_changes.fetch_add(1, std::memory_order_release);
}

uint64_t watch_changes() { return slots_changes.load(std::memory_order_acquire); }

int watches_waiting() {
  std::lock_guard<std::mutex> hold(slots_lock);
  std::thread::id me = std::this_thread::get_id();
  int n = 0;
  for (const Slot& s : slots) n += s.used && s.owner == me && s.w.fd >= 0 && s.w.events;
  return n;
}

void wait_events(int max_ms) {
  struct pollfd fds[kMaxWatches + 1];
  int owner[kMaxWatches + 1];
  int n = 0;
  std::thread::id me = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> hold(slots_lock);
    for (int i = 0; i < kMaxWatches; ++i) {
      if (slots[i].used && slots[i].owner == me && slots[i].w.fd >= 0 && slots[i].w.events) {
        fds[n] = {slots[i].w.fd, slots[i].w.events, 0};
        owner[n++] = i;
      }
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
    // An earlier callback may have removed this watch, and another thread taken its slot since.
    Watch w;
    {
      std::lock_guard<std::mutex> hold(slots_lock);
      const Slot& s = slots[owner[k]];
      if (!s.used || s.owner != me) continue;
      w = s.w;
    }
    if (w.ready) w.ready(w.ctx, fds[k].revents);
  }
}

// The keyboard is not watched: a key nobody reads (during a call) would keep every slice from
// waiting at all. A key is still taken within one slice.
void give_up_slice() { wait_events(kSliceMs); }

}  // namespace kvn
