// The waiting read of a pipe: a blocking read whose tenth of a second a watcher process keeps.
#include "platform/platform.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <fcntl.h>
#include <linux/futex.h>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kvn {

namespace {

// The signal that ends a read whose time is up. Its handler does nothing and is installed without
// SA_RESTART, so the read returns EINTR; the watcher sends it only while that read is in progress.
// It is also the watcher's exit signal, so a watcher killed from outside ends the read it leaves
// unwatched (and no waitpid(-1) without __WALL ever sees it: it sends no SIGCHLD).
constexpr int kWakeSignal = SIGURG;
constexpr int64_t kReadLimitMs = 100;
constexpr int64_t kIdleLookMs = 20;  // how often an idle watcher looks

void on_wake_signal(int) {}

enum : int { kIdle, kReading, kInterrupting, kSent };

// Milliseconds of the coarse monotonic clock (the kernel's tick): a deadline a tenth away needs no
// finer one, and it is read at every wait.
int64_t ms_of(const struct timespec& ts) { return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000; }

// Shared with the watcher process (a MAP_SHARED page): nothing else of the two is.
struct Shared {
  std::atomic<int> state{kIdle};
  std::atomic<int> reader_tid{0};    // the thread in the read
  std::atomic<int64_t> deadline{0};  // coarse ms; the read in progress gives up then
  std::atomic<int> bell{0};          // futex word the watcher sleeps on; the line's end rings it
};

// ---- the watcher process: raw system calls only (the line's process may have threads, so no
// allocation, no lock, no C library state is safe here) ----

long raw_getppid() { return ::syscall(SYS_getppid); }

int64_t raw_coarse_ms() {
  struct timespec ts = {};
  ::syscall(SYS_clock_gettime, CLOCK_MONOTONIC_COARSE, &ts);
  return ms_of(ts);
}

// Sends the signal unless the reader has moved on from `from` meanwhile. The reader waits out
// kInterrupting and takes the signal before it goes idle, so none reaches it later.
void interrupt(Shared& s, long reader_pid, int from) {
  if (s.state.compare_exchange_strong(from, kInterrupting)) {
    ::syscall(SYS_tgkill, reader_pid, s.reader_tid.load(), kWakeSignal);
    s.state.store(kSent);
  }
}

[[noreturn]] void watch(Shared& s, long reader_pid) {
  // Inherited descriptors would keep the line's pipes (and anything else) open past their owner.
  if (::syscall(SYS_close_range, 0U, ~0U, 0U) != 0) {
    struct rlimit lim = {};
    ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &lim);
    for (rlim_t fd = 0; fd < lim.rlim_cur; ++fd) ::syscall(SYS_close, static_cast<long>(fd));
  }
  // Ends with the line (the bell), or when the line's process is gone: a parent that ends without
  // ending the line leaves this process to another parent.
  while (s.bell.load() == 0 && raw_getppid() == reader_pid) {
    int64_t wait_ms = kIdleLookMs;
    int now_state = s.state.load();
    if (now_state == kReading) {
      int64_t left = s.deadline.load() - raw_coarse_ms();
      if (left <= 0) {
        interrupt(s, reader_pid, kReading);
      } else {
        wait_ms = left;
      }
    } else if (now_state == kSent) {
      // Still not taken a look later: the signal came before the reader was inside its read
      // (its handler ran, and the read then blocked), so it is sent again.
      interrupt(s, reader_pid, kSent);
    }
    struct timespec t = {static_cast<time_t>(wait_ms / 1000), static_cast<long>(wait_ms % 1000) * 1000000};
    ::syscall(SYS_futex, &s.bell, FUTEX_WAIT, 0, &t, nullptr, 0);
  }
  for (;;) ::syscall(SYS_exit_group, 0);
}

}  // namespace

long plain_read(int fd, void* buf, size_t n) { return ::syscall(SYS_read, fd, buf, n); }
long plain_write(int fd, const void* buf, size_t n) { return ::syscall(SYS_write, fd, buf, n); }

// Lives in a private page of its own that a fork leaves zeroed (MADV_WIPEONFORK): a child of the
// line's process finds no watcher here and leaves the parent's alone.
struct PipeWaitingRead::Watcher {
  int pid = 0;        // the watcher process, this process's child
  bool lost = false;  // it ended on its own (killed): the line polls
  pthread_t reader{};
  Shared* shared = nullptr;
};

PipeWaitingRead::PipeWaitingRead(int fd) {
  // A new open file description of the same pipe, with its own (blocking) mode. It is opened
  // non-blocking, as a pipe's read end opened without would wait for a writer, and there may be
  // none left.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  fd_ = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  int flags = fd_ >= 0 ? fcntl(fd_, F_GETFL) : -1;
  if (fd_ >= 0 && (flags < 0 || fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0)) {
    ::close(fd_);
    fd_ = -1;
  }
  failed_ = fd_ < 0;
}

namespace {

// Whether the watcher has ended, without reaping it.
bool watcher_ended(int pid) {
  siginfo_t info = {};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0) return errno != EINTR;
  return info.si_pid == pid;
}

}  // namespace

PipeWaitingRead::~PipeWaitingRead() {
  if (watcher_) {
    if (watcher_->pid > 0) {
      Shared& s = *watcher_->shared;
      s.bell.store(1);
      ::syscall(SYS_futex, &s.bell, FUTEX_WAKE, 1, nullptr, nullptr, 0);
      // By its pid: the process's other children are someone else's to reap.
      int status = 0;
      while (::waitpid(watcher_->pid, &status, __WALL) < 0 && errno == EINTR) {
      }
    }
    // A fork's child has neither the shared page nor its address (wiped with the rest).
    if (watcher_->shared) ::munmap(watcher_->shared, sizeof(Shared));
    ::munmap(watcher_, sizeof(Watcher));
  }
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// The first read's set-up, out of line: the reads after it stay short. nullptr where the pages or
// the process cannot be had.
[[gnu::noinline]] PipeWaitingRead::Watcher* start_watcher() {
  using Watcher = PipeWaitingRead::Watcher;
  void* mine = ::mmap(nullptr, sizeof(Watcher), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mine == MAP_FAILED) return nullptr;
  void* page = MAP_FAILED;
  if (::madvise(mine, sizeof(Watcher), MADV_WIPEONFORK) != 0 ||
      (page = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0)) == MAP_FAILED) {
    ::munmap(mine, sizeof(Watcher));
    return nullptr;
  }
  struct sigaction sa = {};
  sa.sa_handler = on_wake_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(kWakeSignal, &sa, nullptr);
  Watcher* watcher = new (mine) Watcher;
  Shared* shared = new (page) Shared;
  watcher->shared = shared;
  watcher->reader = pthread_self();
  shared->reader_tid.store(static_cast<int>(::syscall(SYS_gettid)));
  long reader_pid = ::getpid();
  // The watcher takes no signal at all (a stop request, a terminal's Ctrl-C to the process group):
  // it starts with every one blocked.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  // A plain clone rather than fork(): no fork handlers run, and the exit signal is the wake signal.
  long pid = ::syscall(SYS_clone, static_cast<unsigned long>(kWakeSignal), nullptr, nullptr, nullptr, 0UL);
  if (pid == 0) watch(*shared, reader_pid);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) {
    ::munmap(page, sizeof(Shared));
    ::munmap(mine, sizeof(Watcher));
    return nullptr;
  }
  // A later fork of this process does not get the page at all (it gets no watcher either).
  (void)::madvise(page, sizeof(Shared), MADV_DONTFORK);
  watcher->pid = static_cast<int>(pid);
  return watcher;
}

// The signal is being sent: it is taken here, at the end of a system call of no consequence,
// rather than interrupting whatever the reader does next. A watcher killed half way through sends
// none: the line polls from then on.
[[gnu::noinline]] void take_the_signal(PipeWaitingRead::Watcher& w) {
  Shared& s = *w.shared;
  for (unsigned spins = 1; s.state.load() != kSent; ++spins) {
    sched_yield();
    if (spins % 1024 == 0 && watcher_ended(w.pid)) {
      w.lost = true;
      return;
    }
  }
  (void)::getppid();
}

}  // namespace

long PipeWaitingRead::read(uint8_t* buf, size_t n, uint32_t* started) {
  if (failed_) return -2;
  if (!watcher_ && !(watcher_ = start_watcher())) {
    failed_ = true;
    return -2;
  }
  Watcher& w = *watcher_;
  if (w.pid <= 0 || w.lost) return -2;
  Shared& s = *w.shared;
  if (pthread_t self = pthread_self(); !pthread_equal(self, w.reader)) {
    w.reader = self;
    s.reader_tid.store(static_cast<int>(::syscall(SYS_gettid)), std::memory_order_relaxed);
  }
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  // monotonic_tenths' own clock (the waiting read is never used on the fake one).
  if (started) *started = static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 10 + now.tv_nsec / 100000000);
  s.deadline.store(ms_of(now) + kReadLimitMs, std::memory_order_relaxed);
  s.state.store(kReading, std::memory_order_release);
  long r = plain_read(fd_, buf, n);
  int err = r < 0 ? errno : 0;
  int expect = kReading;
  while (!w.lost && !s.state.compare_exchange_strong(expect, kIdle)) {
    take_the_signal(w);
    expect = kSent;
  }
  // An interrupted read may be the watcher's end (its exit signal) rather than its work.
  if (err == EINTR && !w.lost && watcher_ended(w.pid)) w.lost = true;
  if (r < 0) errno = err;
  return r;
}

}  // namespace kvn
