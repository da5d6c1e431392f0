// The only door to the operating system. Everything else in the networker reaches files, locks,
// clocks, the keyboard, signals and child programs through these functions, so that the rest of
// the code reads like the DOS program it replaces and tests can swap the clock for a fake one.
//
// Owns: the clock source (real or fake), the set of descriptors that a time slice waits on, the
// keyboard's terminal mode, the stop request raised by SIGTERM/SIGHUP.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <sys/syscall.h>

// Marks a function a block transfer runs for every block, on either side. The compiler places
// such functions together (a section of their own): on one core the two ends take turns every
// few microseconds, and what a block runs comes back cold each time, so it should span as few
// cache lines and pages as it can.
#define KVN_PER_BLOCK [[gnu::hot]]

namespace kvn {

// ---- files -------------------------------------------------------------------------------------
// Files are plain descriptors. Every write goes straight to the kernel (no user-space buffering), so
// the host BBS running beside us sees it at once.

enum class OpenMode {
  read,        // existing file, read only
  update,      // existing file, read and write
  create,      // create or truncate, read and write
  create_new,  // create, fail if it exists
};

// How others may use a file we hold open. deny_write: we take an exclusive write lock (an open file
// description lock) so a second writer is refused and retried like a DOS sharing violation.
enum class Share { none, deny_write };

constexpr int kOpenAttempts = 15;

// Up to kOpenAttempts attempts one second apart (through the clock, so a fake clock makes them
// instant); no retry when the file or its directory does not exist, nor for a create_new, whose new
// name nobody can hold. Returns the descriptor or -1 with errno set.
int open_with_retries(const std::string& path, OpenMode mode, Share share = Share::none);
// One attempt, for a file whose failure has a way round that waiting would only delay.
int open_once(const std::string& path, OpenMode mode);
void close_file(int& fd);  // closes and sets fd to -1; no-op for -1

// Positional I/O that loops over short counts. They return the number of bytes moved, or -1.
long read_at(int fd, uint64_t offset, void* buf, size_t n);
long write_at(int fd, uint64_t offset, const void* buf, size_t n);
bool read_exact_at(int fd, uint64_t offset, void* buf, size_t n);
bool write_exact_at(int fd, uint64_t offset, const void* buf, size_t n);
long read_some(int fd, void* buf, size_t n);        // sequential read, loops until n or EOF
bool write_all(int fd, const void* buf, size_t n);  // sequential write
bool commit_file(int fd);                           // data reaches the disk (fdatasync)
long long file_size(int fd);
// Whether `path` names the very file open on `fd` (the same device and inode): false once the
// file was removed or another was renamed over it.
bool is_file_at(int fd, const std::string& path);
bool truncate_file(int fd, uint64_t length);
// True when the path names a directory entry of any kind (a dangling link too) other than a
// character device, which DOS shows in every directory without it being a file there.
bool file_exists(const std::string& path);
bool remove_file(const std::string& path);
// rename(2): `to` is replaced in one step.
bool rename_file(const std::string& from, const std::string& to);
// Writes `data` to a temporary file beside `path`, checks every write, commits it and renames it
// into place, so a failure leaves the old file alone. Returns 0 or the errno of the failure.
int replace_file(const std::string& path, const void* data, size_t n);
bool read_whole_file(const std::string& path, std::vector<uint8_t>& out);

// ---- directories -------------------------------------------------------------------------------
struct PathInfo {
  bool exists = false;
  bool regular = false;  // a regular file
  bool char_device = false;
  long long size = -1;   // bytes, of a regular file
  long long modified = -1;  // last change, seconds since the epoch
};
// follow_links: a symbolic link is looked through; otherwise it is an entry of its own.
PathInfo path_info(const std::string& path, bool follow_links);
// The names in a directory, "." and ".." left out, in no particular order; false when it cannot be
// read.
bool list_directory(const std::string& dir, std::vector<std::string>& names);
// A new empty directory named `prefix` followed by six random characters; its path in `path`.
bool make_unique_directory(const std::string& prefix, std::string& path);
// A directory and everything in it.
bool remove_tree(const std::string& path);
// A directory only its owner may enter (0700); true also when one is there already.
bool make_private_directory(const std::string& path);
// Bytes an unprivileged writer may still put on the file system that holds `path` (statvfs), or
// -1 when that cannot be told.
long long free_space(const std::string& path);
// Test hook: free_space answers `bytes` for every path until fake_free_space_clear.
void fake_free_space_set(long long bytes);
void fake_free_space_clear();
// Renames within one file system. replace false: fails with EEXIST when `to` names anything, so a
// file that appears meanwhile is never overwritten.
bool move_file(const std::string& from, const std::string& to, bool replace);

// ---- byte-range lock -------------------------------------------------------------------------------
// A write lock on [offset, offset+length) through fcntl. lock_range does not wait; callers retry.
bool lock_range(int fd, uint64_t offset, uint64_t length);
void unlock_range(int fd, uint64_t offset, uint64_t length);
// lock_range tried until it holds or `tenths` have passed (a stop request ends the wait too).
bool lock_range_within(int fd, uint64_t offset, uint64_t length, uint32_t tenths);
// An advisory write lock on the whole file (an open file description lock), as every writer of a
// message file takes it for one store: waits while another descriptor holds it, for at most
// `max_ms` milliseconds of real time. False when it could not be had (the caller decides).
bool lock_whole_file(int fd, int max_ms);
void unlock_whole_file(int fd);
// Whether another open file description holds a write lock on any part of the file at `path`
// (the running networker holds one on netlog.sys). False when the file cannot be opened.
bool write_locked_elsewhere(const std::string& path);
// The same for the bytes [offset, offset+length) of the file alone.
bool range_write_locked_elsewhere(const std::string& path, uint64_t offset, uint64_t length);
// Whether another open file description than `fd`'s holds any lock on [offset, offset+length) of
// its file; only asks, so the bytes are never held for the asking.
bool range_locked_elsewhere(int fd, uint64_t offset, uint64_t length);

// ---- clock ---------------------------------------------------------------------------------------
struct WallTime {
  int year;    // four digits
  int month;   // 1-12
  int day;     // 1-31
  int hour, minute, second;
  int hundredths;
};

WallTime wall_clock();           // local time, for dates and times written to records and logs
// Seconds since the epoch: of a local wall-clock time (-1 when there is no such time), and now.
long long epoch_of_local(const WallTime& t);
long long epoch_now();
uint32_t monotonic_tenths();     // tenths of a second since an arbitrary start, never jumps back
// Sleep for `tenths` of a second on the monotonic clock (a fake clock just advances).
void sleep_tenths(uint32_t tenths);

// Test clock: when enabled, wall_clock and monotonic_tenths return the fake values and waits
// advance them instead of sleeping.
void fake_clock_enable(const WallTime& start);
// The wall clock alone: dates and times are the fake's, moved on only by
// fake_clock_advance_tenths, while waits stay real (an exchange with a peer process over days).
void fake_wall_clock_enable(const WallTime& start);
void fake_clock_disable();
bool fake_clock_active();
void fake_clock_advance_tenths(uint32_t tenths);

// ---- time slice and waiting -------------------------------------------------------------------------
// A descriptor that give_up_slice waits on. When poll reports it ready, `ready` is called with the
// poll revents; it must consume the readiness (drain the input into a buffer, flush queued output),
// or the next slice returns at once again.
struct Watch {
  int fd = -1;
  short events = 0;  // POLLIN and/or POLLOUT
  void (*ready)(void* ctx, short revents) = nullptr;
  void* ctx = nullptr;
};
// A watch belongs to the thread that added it: only that thread's slices wait on it and run its
// callback (each thread serves the lines it opened).
int watch_add(const Watch& w);       // returns a handle
void watch_update(int handle, short events);
void watch_remove(int handle);
// The watches that ask for events now: a waiting read on one descriptor may stand in for the time
// slice only while nothing else is watched.
int watches_waiting();
// A count that moves on with every change of the watches (any thread's): an answer of
// watches_waiting stays good while it stands. Read it before asking.
uint64_t watch_changes();

// Blocks in poll() on the watched descriptors for at most 10 ms, returning early when one becomes
// ready (after its callback ran) or a stop is requested. With the fake clock it advances 10 ms.
void give_up_slice();
// Same with a chosen limit in milliseconds.
void wait_events(int max_ms);

// read(2) and write(2) made as plain system calls (-1 with errno on failure). Once a process has a
// second thread (a pipe line's watcher) the C library's read and write are cancellation points,
// which costs a wrapper around every call; nothing here cancels threads. In line, and on x86-64
// the system call instruction itself: a block transfer makes one of each a block.
namespace plain_detail {
#if defined(__x86_64__)
inline long syscall3(long number, long a, long b, long c) {
  long r;
  asm volatile("syscall" : "=a"(r) : "a"(number), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
  if (r < 0 && r > -4096) {
    errno = static_cast<int>(-r);
    return -1;
  }
  return r;
}
#else
long syscall3(long number, long a, long b, long c);  // syscall(2)
#endif
}  // namespace plain_detail
inline long plain_read(int fd, void* buf, size_t n) {
  return plain_detail::syscall3(SYS_read, fd, reinterpret_cast<long>(buf), static_cast<long>(n));
}
inline long plain_write(int fd, const void* buf, size_t n) {
  return plain_detail::syscall3(SYS_write, fd, reinterpret_cast<long>(buf), static_cast<long>(n));
}

// A blocking read of a pipe that gives up after about a tenth of a second, as a socket's read
// with a receive time-out does: a pipe has no read time-out of its own, and a poll before each
// read doubles the system calls of a wait. The read goes through a descriptor of its own on the
// same pipe (the line's stays non-blocking); a watcher thread interrupts a read whose tenth is up.
// The first kPipeReadsBeforeWatcher reads poll the line's own descriptor before they read instead:
// a line that waits only a few times (a short transfer) does not pay for the second descriptor and
// the thread's start and end.
// Unusable (read answers -2) where that descriptor or the thread cannot be had, and in a child
// forked after the watcher started, which has no watcher.
constexpr int kPipeReadsBeforeWatcher = 8;
class PipeWaitingRead {
 public:
  explicit PipeWaitingRead(int fd);
  ~PipeWaitingRead();
  PipeWaitingRead(const PipeWaitingRead&) = delete;
  PipeWaitingRead& operator=(const PipeWaitingRead&) = delete;
  // Bytes read (> 0), 0 at end of file, -1 when the tenth passed, a signal came or the read failed
  // (errno tells), -2 when unusable. `started`, where given, is set to monotonic_tenths() as of
  // the read's start (on the real clock), from the clock reading its deadline took.
  long read(uint8_t* buf, size_t n, uint32_t* started = nullptr);

  struct Watcher;

 private:
  long polled_read(uint8_t* buf, size_t n, uint32_t* started);
  bool open_own_descriptor();
  int line_fd_;  // the line's, non-blocking: the polled reads' (not this object's to close)
  int fd_ = -1;  // its own, blocking, opened with the watcher
  Watcher* watcher_ = nullptr;  // started by the first read after the polled ones
  int polled_reads_ = 0;
  bool failed_ = false;
};

// ---- keyboard ----------------------------------------------------------------------------------
// Standard input when it is a terminal, in non-canonical, non-echo mode (restored at exit).
void keyboard_open();
void keyboard_close();
// -1 when no key is waiting; else the ASCII code of the next key, or minus the PC scan code of a
// key without one (arrows, Home, End, Page Up/Down, Insert, Delete, F1-F10).
int poll_key();
void keyboard_push_for_test(int key);  // test hook: the next poll_key returns it

// ---- signals -------------------------------------------------------------------------------------
// SIGINT and SIGQUIT are ignored; SIGTERM and SIGHUP set the stop request (and wake a time slice).
// SIGPIPE is ignored so a closed line shows as a write error, not a death.
void install_signal_handlers();
// For a program a sysop runs in a terminal: SIGINT (Ctrl-C) sets the stop request too.
void stop_on_interrupt();
// The stop request is the process's: SIGTERM comes to the process, and its handler, which gets no
// Host or Call to set it in, may only store to a volatile sig_atomic_t of its own. signals.cpp
// owns and alone writes it; the rest reads it through this view, in line, since every poll of a
// line looks at it.
namespace signal_detail {
extern const volatile sig_atomic_t& stop_seen;
}
inline bool stop_requested() { return signal_detail::stop_seen != 0; }
void request_stop();           // as if SIGTERM arrived
void clear_stop_request();

// ---- service manager -------------------------------------------------------------------------
// Under systemd (NOTIFY_SOCKET set) these tell it the state ("READY=1", "STATUS=waiting for
// calls") and keep its watchdog fed; outside it they do nothing.
bool under_service_manager();
void service_notify(const std::string& state);
// WATCHDOG=1, at most once in a quarter of the unit's WatchdogSec (and once a second); nothing
// when the unit has no watchdog. Cheap enough to call from every turn of a wait loop.
void service_watchdog();
// The descriptor is the journal's stream (JOURNAL_STREAM names it): console lines written there
// start with a syslog priority "<N>".
bool console_to_journal(int fd);

// ---- programs ----------------------------------------------------------------------------------
// Runs argv[0] (searched on PATH) with argv, no shell, with `line_fd` as its standard input and
// output (when >= 0), in directory `cwd` (when not empty), and waits for it.
// Returns its exit status, 128+signal when it was killed, or -1 when it could not be started.
int run_program(const std::vector<std::string>& argv, int line_fd, const std::string& cwd);

// ---- processes of one run ----------------------------------------------------------------------
// A copy of this process to serve one call (output flushed first) that runs `body` and ends with
// its result as exit status, output flushed and nothing else of the process run. Returns the
// child's id, or -1 when none could be made. An exception out of `body` ends the child at once.
int start_child(const std::function<int()>& body);
// A child of this process that has ended: its id and exit status (128+signal when killed), or 0
// when none has; never waits.
int reap_child(int& status);
// Asks a child to stop as SIGTERM does.
void stop_child(int pid);

}  // namespace kvn
