// Host data files, console messages and the ends of a run.
#include "common/host.h"
#include "common/hostfiles.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/tables.h"
#include "platform/platform.h"

namespace kvn {

void host_files_close(Host& host) {
  close_file(host.files.netlog);
  close_file(host.msgs.fd);
  close_file(host.files.room);
  close_file(host.mail.fd);
  close_file(host.files.net);
  close_file(host.files.log);
  close_file(host.files.calllog);
}

int open_host_file(const std::string& name) {
  int fd = open_with_retries(name, OpenMode::update);
  if (fd < 0) {
    std::string why = error_text(errno);
    throw ProgramEnd(EndReason::host_file_missing, 1, 0, "No file " + name + " (" + why + ")\n");
  }
  return fd;
}

void say(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vfprintf(stdout, format, ap);
  va_end(ap);
  fflush(stdout);
}

void say_error(const char* format, ...) {
  fflush(stdout);
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
  fflush(stderr);
}

std::string error_text(int err) { return std::to_string(err) + ": " + std::strerror(err); }

void normal_end(int code) { throw ProgramEnd(EndReason::normal, 0, static_cast<unsigned>(code)); }

void crash(unsigned code) { throw ProgramEnd(EndReason::crash, 0, code); }

void finish_run(int status) { throw ProgramEnd(EndReason::finished, status); }

int plain_program_end(Host& host, const ProgramEnd& end) {
  if (!end.text.empty()) say_error("%s", end.text.c_str());
  if (end.reason == EndReason::host_file_missing) restore_loaded_table(host);
  if (end.reason == EndReason::table_refused) remove_file(kTableFile);
  return end.status;
}

int program_status(int status) {
  fflush(stdout);
  fflush(stderr);
  keyboard_close();
  return status;
}

}  // namespace kvn
