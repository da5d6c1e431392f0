// The journal's stream, told apart by its device and inode alone: a program that only writes
// console lines needs no libsystemd (service.cpp, which talks to the service manager, does).
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

namespace kvn {

// systemd names the journal's stream in JOURNAL_STREAM as "DEVICE:INODE"; only a descriptor that
// is that stream (not one redirected elsewhere by the unit or a shell) goes to the journal.
bool console_to_journal(int fd) {
  const char* env = std::getenv("JOURNAL_STREAM");
  if (!env) return false;
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(env, "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

}  // namespace kvn
