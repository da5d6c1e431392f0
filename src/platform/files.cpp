// Files: descriptors opened with the DOS-style retry rule, positional I/O, atomic replacement.
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

namespace kvn {

namespace {

// Looked at only while fake_free_active is set; the separate flag lets a test fake even -1, the
// answer free_space gives on failure.
long long fake_free = -1;
bool fake_free_active = false;

int flags_for(OpenMode mode) {
  switch (mode) {
    case OpenMode::read: return O_RDONLY;
    case OpenMode::update: return O_RDWR;
    case OpenMode::create: return O_RDWR | O_CREAT | O_TRUNC;
    case OpenMode::create_new: return O_RDWR | O_CREAT | O_EXCL;
  }
  return O_RDONLY;
}

// An open file description lock request of `type` over a range (length 0: to the end of the file).
struct flock range_lock(short type, uint64_t offset, uint64_t length) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  return fl;
}

// Whether a lock of `type` on the range would be refused: another description holds one.
bool range_held_elsewhere(int fd, short type, uint64_t offset, uint64_t length) {
  struct flock fl = range_lock(type, offset, length);
  return fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

// An open file description lock over the whole file: refused while another writer holds it,
// and released by the kernel when the descriptor closes, however the process ends.
bool take_writer_lock(int fd) {
  struct flock fl = range_lock(F_WRLCK, 0, 0);
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// One attempt: returns a descriptor the caller owns, or -1 with errno telling why, which
// open_with_retries uses to decide whether to wait.
int open_shared_once(const std::string& path, OpenMode mode, Share share) {
  int flags = flags_for(mode);
  // A file another writer holds must not be emptied by our refused open: cut it only once the
  // lock is ours.
  bool truncate_after_lock = share == Share::deny_write && (flags & O_TRUNC);
  if (truncate_after_lock) flags &= ~O_TRUNC;
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  if (share == Share::deny_write && !take_writer_lock(fd)) {
    // Kept aside because close may overwrite errno.
    int e = errno;
    ::close(fd);
    // The kernel may report a conflicting lock under either code; callers see just EBUSY, which
    // worth_retrying lets through as worth a wait.
    errno = (e == EAGAIN || e == EACCES) ? EBUSY : e;
    return -1;
  }
  if (truncate_after_lock && ::ftruncate(fd, 0) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Waiting helps only while another program holds the file. A file or directory that is not
// there, or a new file whose name is taken, stays so however long we wait; and a name that is
// new is held by nobody, so a create_new that fails (a directory we may not write, say) fails
// for good: create_dated_file moves on to its next name at once instead of waiting 14 s for each.
bool worth_retrying(OpenMode mode, int err) {
  return mode != OpenMode::create_new && err != ENOENT && err != ENOTDIR && err != EEXIST;
}

}  // namespace

// Sleeps one second between attempts and not after the last, so N attempts wait at most N-1
// seconds. Under the fake clock the sleeps only advance it.
int open_with_retries(const std::string& path, OpenMode mode, Share share) {
  for (int attempt = 1;; ++attempt) {
    int fd = open_shared_once(path, mode, share);
    if (fd >= 0) return fd;
    if (!worth_retrying(mode, errno) || attempt == kOpenAttempts) return -1;
    int e = errno;
    sleep_tenths(10);
    errno = e;
  }
}

int open_once(const std::string& path, OpenMode mode) {
  return open_shared_once(path, mode, Share::none);
}

// Leaves -1 in the caller's variable, so a second close does nothing and cannot hit a descriptor
// number the system has since given to another file.
void close_file(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Returns fewer than n bytes only at the end of the file, and -1 on an error even when part was
// read. The descriptor's own position does not move.
long read_at(int fd, uint64_t offset, void* buf, size_t n) {
  size_t done = 0;
  auto* p = static_cast<uint8_t*>(buf);
  while (done < n) {
    // A short read is continued where it stopped: of 100 bytes at offset 500, if 60 arrive, the
    // next call asks for 40 at 560.
    ssize_t r = ::pread(fd, p + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<long>(done);
}

long write_at(int fd, uint64_t offset, const void* buf, size_t n) {
  size_t done = 0;
  auto* p = static_cast<const uint8_t*>(buf);
  while (done < n) {
    ssize_t r = ::pwrite(fd, p + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<long>(done);
}

// A record cut short by the end of the file counts as a failure, though the buffer may already
// hold its first part.
bool read_exact_at(int fd, uint64_t offset, void* buf, size_t n) {
  return fd >= 0 && read_at(fd, offset, buf, n) == static_cast<long>(n);
}

bool write_exact_at(int fd, uint64_t offset, const void* buf, size_t n) {
  return fd >= 0 && write_at(fd, offset, buf, n) == static_cast<long>(n);
}

// Reads on from the descriptor's own position until n bytes or the end. Unlike read_at, an error
// after some bytes returns those bytes; -1 means nothing was read.
long read_some(int fd, void* buf, size_t n) {
  size_t done = 0;
  auto* p = static_cast<uint8_t*>(buf);
  while (done < n) {
    ssize_t r = ::read(fd, p + done, n - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return done ? static_cast<long>(done) : -1;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<long>(done);
}

bool write_all(int fd, const void* buf, size_t n) {
  size_t done = 0;
  auto* p = static_cast<const uint8_t*>(buf);
  while (done < n) {
    ssize_t r = ::write(fd, p + done, n - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(r);
  }
  return true;
}

bool commit_file(int fd) { return fd >= 0 && ::fdatasync(fd) == 0; }

long long file_size(int fd) {
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) return -1;
  return st.st_size;
}

bool is_file_at(int fd, const std::string& path) {
  struct stat held, named;
  if (fd < 0 || ::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

bool truncate_file(int fd, uint64_t length) {
  return fd >= 0 && ::ftruncate(fd, static_cast<off_t>(length)) == 0;
}

bool file_exists(const std::string& path) {
  // Links are not followed, so a link whose target is gone still counts as existing; so does a
  // directory.
  PathInfo info = path_info(path, false);
  return info.exists && !info.char_device;
}

bool remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool rename_file(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

// Returns 0 or an errno value. The new content is built beside the target, so the rename stays
// within one directory and a reader finds either the old file or the whole new one.
int replace_file(const std::string& path, const void* data, size_t n) {
  std::string tmp = path + ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno ? errno : EIO;
  int err = 0;
  if (!write_all(fd, data, n)) err = errno ? errno : ENOSPC;
  // Synced before the rename; otherwise a power loss could leave the final name on a file whose
  // data never reached the disk.
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err) ::unlink(tmp.c_str());
  return err;
}

bool read_whole_file(const std::string& path, std::vector<uint8_t>& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  long long size = file_size(fd);
  out.assign(size > 0 ? static_cast<size_t>(size) : 0, 0);
  long got = out.empty() ? 0 : read_at(fd, 0, out.data(), out.size());
  ::close(fd);
  if (got < 0) return false;
  // The file may have shrunk since its size was taken; only the bytes really read are kept.
  out.resize(static_cast<size_t>(got));
  return true;
}

bool lock_range(int fd, uint64_t offset, uint64_t length) {
  struct flock fl = range_lock(F_WRLCK, offset, length);
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Polled rather than F_OFD_SETLKW, so that a writer that never lets go costs a bounded wait.
bool lock_whole_file(int fd, int max_ms) {
  struct timespec start, now, pause = {0, 1000000};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (lock_range(fd, 0, 0)) return true;
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return false;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative and still comes out right: from 10.9 s to 12.1 s is 2000
    // - 800 = 1200 ms.
    long waited = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (waited >= max_ms) return false;
    nanosleep(&pause, nullptr);
  }
}

void unlock_whole_file(int fd) { unlock_range(fd, 0, 0); }

bool write_locked_elsewhere(const std::string& path) { return range_write_locked_elsewhere(path, 0, 0); }

bool range_write_locked_elsewhere(const std::string& path, uint64_t offset, uint64_t length) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = range_held_elsewhere(fd, F_RDLCK, offset, length);
  ::close(fd);
  return held;
}

bool range_locked_elsewhere(int fd, uint64_t offset, uint64_t length) {
  return range_held_elsewhere(fd, F_WRLCK, offset, length);
}

bool lock_range_within(int fd, uint64_t offset, uint64_t length, uint32_t tenths) {
  uint32_t start = monotonic_tenths();
  while (!lock_range(fd, offset, length)) {
    // Unsigned subtraction survives a wrap of the counter: from 4294967290 to 5 is 11 tenths. The
    // lock is tried before the time is checked, so 0 tenths still gives one attempt.
    if (monotonic_tenths() - start >= tenths || stop_requested()) return false;
    give_up_slice();
  }
  return true;
}

void unlock_range(int fd, uint64_t offset, uint64_t length) {
  struct flock fl = range_lock(F_UNLCK, offset, length);
  fcntl(fd, F_OFD_SETLK, &fl);
}

// Any failure to read the entry, not just a missing one, returns the untouched default. The size
// is filled in for regular files only.
PathInfo path_info(const std::string& path, bool follow_links) {
  struct stat st;
  PathInfo info;
  int r = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (r != 0) return info;
  info.exists = true;
  info.regular = S_ISREG(st.st_mode);
  info.char_device = S_ISCHR(st.st_mode);
  if (info.regular) info.size = st.st_size;
  info.modified = st.st_mtime;
  return info;
}

// Names come without their directory, in the order the system gives them, subdirectories included.
// After a failure the list is empty.
bool list_directory(const std::string& dir, std::vector<std::string>& names) {
  names.clear();
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return false;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return true;
}

bool make_unique_directory(const std::string& prefix, std::string& path) {
  std::string tmpl = prefix + "XXXXXX";
  // mkdtemp writes the chosen name over the six X's in place, so path is set only once the
  // directory exists.
  if (!::mkdtemp(&tmpl[0])) return false;
  path = tmpl;
  return true;
}

// A path that does not exist counts as removed, since remove_all reports no error for it.
bool remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return !ec;
}

bool make_private_directory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  struct stat st;
  // An existing directory is accepted, but lstat makes a link to a directory fail.
  return errno == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

long long free_space(const std::string& path) {
  if (fake_free_active) return fake_free;
  struct statvfs vfs;
  if (::statvfs(path.empty() ? "." : path.c_str(), &vfs) != 0) return -1;
  // Counts the blocks open to unprivileged users, in fragment-size units: 1000 blocks of 4096 give
  // 4096000 bytes. Both factors are widened before multiplying.
  return static_cast<long long>(vfs.f_bavail) * static_cast<long long>(vfs.f_frsize);
}

void fake_free_space_set(long long bytes) {
  fake_free = bytes;
  fake_free_active = true;
}

void fake_free_space_clear() { fake_free_active = false; }

bool move_file(const std::string& from, const std::string& to, bool replace) {
  if (replace) return ::rename(from.c_str(), to.c_str()) == 0;
  // The kernel checks for an existing target and renames in one step, so no file created in
  // between can be overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a hard link is refused just the same when `to` exists.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

}  // namespace kvn
