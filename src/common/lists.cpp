// Appends and removals of the lists the host and the networker share, under the list's lock.
#include "common/lists.h"

#include <algorithm>
#include <cerrno>

#include "platform/platform.h"

namespace kvn {

namespace {

// A writer keeps the lock for one append or one settling of a sent list; one that keeps it longer
// is stuck, and the append goes ahead without it rather than lose the letter.
constexpr int kListLockWaitMs = 15000;
// The file a path names can change under an opener (removed, replaced) only by another writer's
// settling, each of which ends the race for good: a few rounds always do.
constexpr int kListOpenRounds = 20;

// The list at `path` open for update, locked (`locked` tells whether the lock was had), and still
// the file the path names; -1 with errno set when it cannot be had. With `create` an absent list
// is made, never one truncated that another writer made meanwhile.
int open_list(const std::string& path, bool create, bool& locked) {
  for (int round = 0; round < kListOpenRounds; ++round) {
    int fd = open_with_retries(path, OpenMode::update);
    if (fd < 0 && errno == ENOENT && create) {
      fd = open_with_retries(path, OpenMode::create_new);
      if (fd < 0 && errno == EEXIST) continue;
    }
    if (fd < 0) return -1;
    locked = lock_whole_file(fd, kListLockWaitMs);
    if (is_file_at(fd, path)) return fd;
    // Removed or replaced while we waited for the lock: what counts is the file there now.
    if (locked) unlock_whole_file(fd);
    close_file(fd);
    if (!create && !file_exists(path)) {
      errno = ENOENT;
      return -1;
    }
  }
  errno = EAGAIN;
  return -1;
}

void close_list(int& fd, bool locked) {
  if (locked) unlock_whole_file(fd);
  close_file(fd);
}

bool read_all(int fd, std::vector<uint8_t>& out) {
  long long size = file_size(fd);
  if (size < 0) return false;
  out.assign(static_cast<size_t>(size), 0);
  long got = out.empty() ? 0 : read_at(fd, 0, out.data(), out.size());
  if (got < 0) return false;
  out.resize(static_cast<size_t>(got));
  return true;
}

}  // namespace

int append_to_list(const std::string& path, const void* data, size_t n, bool* opened) {
  bool locked = false;
  int fd = open_list(path, true, locked);
  if (opened) *opened = fd >= 0;
  if (fd < 0) return errno ? errno : EIO;
  long long end = file_size(fd);
  int err = 0;
  if (end < 0 || !write_exact_at(fd, static_cast<uint64_t>(end), data, n) || !commit_file(fd)) {
    err = errno ? errno : EIO;
  }
  close_list(fd, locked);
  return err;
}

bool read_list(const std::string& path, std::vector<uint8_t>& out) {
  bool locked = false;
  int fd = open_list(path, false, locked);
  if (fd < 0 && errno != ENOENT) {
    // A list we may not write (read-only) is read as it is; no writer can append to it either.
    fd = open_with_retries(path, OpenMode::read);
    locked = false;
  }
  if (fd < 0) return false;
  bool ok = read_all(fd, out);
  int err = errno;
  close_list(fd, locked);
  if (!ok) errno = err ? err : EIO;
  return ok;
}

ListLeft drop_sent(const std::string& path, const std::vector<uint8_t>& sent) {
  bool locked = false;
  int fd = open_list(path, false, locked);
  if (fd < 0 && errno == ENOENT) return ListLeft::none;
  if (fd < 0 || !locked) {
    // A list that is read-only, or whose lock another writer holds on: with no writer able to
    // append, it goes as before; otherwise it stays, to go again rather than be lost.
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
      std::vector<uint8_t> now;
      if (read_whole_file(path, now) && now == sent && remove_file(path)) return ListLeft::none;
    }
    close_list(fd, locked);
    return ListLeft::all;
  }
  std::vector<uint8_t> now;
  ListLeft left = ListLeft::all;
  if (read_all(fd, now) && now.size() >= sent.size() && std::equal(sent.begin(), sent.end(), now.begin())) {
    if (now.size() == sent.size()) {
      if (remove_file(path)) left = ListLeft::none;
    } else if (replace_file(path, now.data() + sent.size(), now.size() - sent.size()) == 0) {
      left = ListLeft::rest;
    }
  }
  close_list(fd, locked);
  return left;
}

bool take_list(const std::string& path, const std::string& to) {
  bool locked = false;
  int fd = open_list(path, false, locked);
  if (fd < 0) return false;
  bool taken = locked && rename_file(path, to);
  close_list(fd, locked);
  return taken;
}

bool put_back_list(const std::string& taken, const std::string& path) {
  bool locked = false;
  int fd = open_list(path, false, locked);
  if (fd < 0) return errno == ENOENT && rename_file(taken, path);
  std::vector<uint8_t> later;
  bool ok = locked && read_all(fd, later);
  if (ok && !later.empty()) {
    int out = open_with_retries(taken, OpenMode::update);
    long long end = out < 0 ? -1 : file_size(out);
    ok = end >= 0 && write_exact_at(out, static_cast<uint64_t>(end), later.data(), later.size()) && commit_file(out);
    if (!ok && end >= 0) truncate_file(out, static_cast<uint64_t>(end));
    close_file(out);
  }
  // Renamed while the lock is held: a writer waiting for it then finds the list the path names.
  ok = ok && rename_file(taken, path);
  close_list(fd, locked);
  return ok;
}

bool rewrite_list(const std::string& path,
                  const std::function<std::vector<uint8_t>(const std::vector<uint8_t>& now)>& keep) {
  bool locked = false;
  int fd = open_list(path, false, locked);
  std::vector<uint8_t> now;
  if (fd >= 0) read_all(fd, now);
  std::vector<uint8_t> out = keep(now);
  bool remains = !out.empty();
  if (!remains) {
    if (fd >= 0) remove_file(path);
  } else {
    replace_file(path, out.data(), out.size());
  }
  close_list(fd, locked);
  return remains;
}

}  // namespace kvn
