// The waiting read of a pipe: a blocking read whose tenth of a second a watcher thread keeps.
#include "platform/platform.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <linux/close_range.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace kvn {

namespace {

// The signal that ends a read whose time is up. Its handler does nothing and is installed without
// SA_RESTART, so the read returns EINTR; the signal is sent only while that read is in progress.
constexpr int kWakeSignal = SIGURG;
constexpr int64_t kReadLimitMs = 100;
constexpr auto kIdleLook = std::chrono::milliseconds(20);  // how often an idle watcher looks

void on_wake_signal(int) {}

enum : int { kIdle, kReading, kInterrupting, kSent };

using Clock = std::chrono::steady_clock;

// Milliseconds of the coarse monotonic clock (the kernel's tick): a deadline a tenth away needs no
// finer one, and it is read at every wait.
int64_t ms_of(const struct timespec& ts) { return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000; }
// monotonic_tenths' own clock (the waiting read is never used on the fake one).
uint32_t tenths_of(const struct timespec& ts) {
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 10 + ts.tv_nsec / 100000000);
}
int64_t coarse_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return ms_of(ts);
}

}  // namespace

#if !defined(__x86_64__)
long plain_detail::syscall3(long number, long a, long b, long c) { return ::syscall(number, a, b, c); }
#endif

// Lives in a page of its own that a fork leaves zeroed (MADV_WIPEONFORK): a child has no watcher
// thread, and its zeroed `alive` says so.
struct PipeWaitingRead::Watcher {
  std::atomic<int> alive{0};
  std::atomic<int> state{kIdle};
  std::atomic<int64_t> deadline{0};  // coarse_ms; the read in progress gives up then
  pthread_t reader{};
  std::mutex m;
  std::condition_variable wake;
  bool quit = false;
  std::thread thread;

  // Sends the signal unless the reader has moved on from `from` meanwhile. The reader waits out
  // kInterrupting and takes the signal before it goes idle, so none reaches it later.
  void interrupt(int from) {
    if (state.compare_exchange_strong(from, kInterrupting)) {
      pthread_kill(reader, kWakeSignal);
      state.store(kSent);
    }
  }

  void watch() {
    std::unique_lock<std::mutex> lock(m);
    while (!quit) {
      auto next = Clock::now() + kIdleLook;
      int now_state = state.load();
      if (now_state == kReading) {
        int64_t left = deadline.load() - coarse_ms();
        if (left <= 0) {
          interrupt(kReading);
        } else {
          next = Clock::now() + std::chrono::milliseconds(left);
        }
      } else if (now_state == kSent) {
        // Still not taken a look later: the signal came before the reader was inside its read
        // (its handler ran, and the read then blocked), so it is sent again.
        interrupt(kSent);
      }
      wake.wait_until(lock, next);
    }
  }
};

PipeWaitingRead::PipeWaitingRead(int fd) : line_fd_(fd) {}

// A new open file description of the same pipe, with its own (blocking) mode. It is opened
// non-blocking, as a pipe's read end opened without would wait for a writer, and there may be
// none left.
bool PipeWaitingRead::open_own_descriptor() {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", line_fd_);
  fd_ = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  int flags = fd_ >= 0 ? fcntl(fd_, F_GETFL) : -1;
  if (fd_ >= 0 && (flags < 0 || fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0)) {
    ::close(fd_);
    fd_ = -1;
  }
  return fd_ >= 0;
}

PipeWaitingRead::~PipeWaitingRead() {
  if (watcher_) {
    if (watcher_->alive.load()) {
      {
        std::lock_guard<std::mutex> lock(watcher_->m);
        watcher_->quit = true;
      }
      watcher_->wake.notify_one();
      watcher_->thread.join();
      watcher_->~Watcher();
    }
    ::munmap(watcher_, sizeof(Watcher));
  }
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// The first read's set-up, out of line: the reads after it stay short. nullptr where the page or
// the thread cannot be had.
[[gnu::noinline]] PipeWaitingRead::Watcher* start_watcher() {
  using Watcher = PipeWaitingRead::Watcher;
  void* page = ::mmap(nullptr, sizeof(Watcher), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED || ::madvise(page, sizeof(Watcher), MADV_WIPEONFORK) != 0) {
    if (page != MAP_FAILED) ::munmap(page, sizeof(Watcher));
    return nullptr;
  }
  struct sigaction sa = {};
  sa.sa_handler = on_wake_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(kWakeSignal, &sa, nullptr);
  Watcher* watcher = new (page) Watcher;
  // The watcher takes no signal meant for the process (a stop request): those go to a thread
  // that may be in its read, which they end at once.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  try {
    watcher->thread = std::thread([w = watcher] {
      // The watcher needs no descriptor: with a table of its own, emptied, the process's own
      // table stays unshared, and the reads and writes of every block keep the kernel's fast
      // look-up of a descriptor (a shared table costs every one of them a reference count).
      // Only locks of the open file description are used here, which closing a copy leaves be.
      if (::unshare(CLONE_FILES) == 0) ::close_range(0, ~0U, 0);
      w->watch();
    });
  } catch (const std::system_error&) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    watcher->~Watcher();
    ::munmap(page, sizeof(Watcher));
    return nullptr;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  watcher->alive.store(1);
  return watcher;
}

}  // namespace

// Two system calls instead of one, on the line's own descriptor, and no thread. Out of line, as the watcher's start: the reads
// after them stay short.
[[gnu::noinline]] long PipeWaitingRead::polled_read(uint8_t* buf, size_t n, uint32_t* started) {
  ++polled_reads_;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  if (started) *started = tenths_of(now);
  struct pollfd p = {line_fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(kReadLimitMs));  // a signal ends it (EINTR)
  if (ready == 0) errno = EAGAIN;
  return ready > 0 ? plain_read(line_fd_, buf, n) : -1;
}

KVN_PER_BLOCK long PipeWaitingRead::read(uint8_t* buf, size_t n, uint32_t* started) {
  if (failed_) return -2;
  if (!watcher_) {
    if (polled_reads_ < kPipeReadsBeforeWatcher) return polled_read(buf, n, started);
    if (!open_own_descriptor() || !(watcher_ = start_watcher())) {
      failed_ = true;
      return -2;
    }
  }
  Watcher& w = *watcher_;
  if (!w.alive.load(std::memory_order_relaxed)) return -2;
  w.reader = pthread_self();
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  if (started) *started = tenths_of(now);
  w.deadline.store(ms_of(now) + kReadLimitMs, std::memory_order_relaxed);
  w.state.store(kReading, std::memory_order_release);
  long r = plain_read(fd_, buf, n);
  int err = r < 0 ? errno : 0;
  int expect = kReading;
  while (!w.state.compare_exchange_strong(expect, kIdle)) {
    // The watcher is sending the signal: it is taken here, at the end of a system call of no
    // consequence, rather than interrupting whatever this thread does next.
    while (w.state.load() != kSent) std::this_thread::yield();
    (void)::getppid();
    expect = kSent;
  }
  if (r < 0) errno = err;
  return r;
}

}  // namespace kvn
