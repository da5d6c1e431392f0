// Host data files, console messages and the program's ways out.
#include "common/hostfiles.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/netlog.h"
#include "common/tables.h"
#include "platform/platform.h"

namespace kvn {

HostFiles host_files;

namespace {

[[noreturn]] void plain_normal_exit(int) { end_program(0); }
[[noreturn]] void plain_crash(unsigned) { end_program(0); }

ExitHandlers handlers{plain_normal_exit, plain_crash};

}  // namespace

void host_files_close() {
  close_file(host_files.netlog);
  close_file(host_files.msg);
  close_file(host_files.room);
  close_file(host_files.mail);
  close_file(host_files.net);
  close_file(host_files.log);
  close_file(host_files.calllog);
}

int open_host_file(const std::string& name) {
  int fd = open_with_retries(name, OpenMode::update);
  if (fd < 0) {
    say_error("No file %s (%s)\n", name.c_str(), error_text(errno).c_str());
    restore_loaded_table();
    end_program(1);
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

void set_exit_handlers(const ExitHandlers& h) { handlers = h; }

// A program that ends inside a call first stores what the call's share held back, so the events
// that tell why it ended are not lost with it.
void normal_exit(int code) {
  netlog_call_end(false);
  handlers.normal_exit(code);
  end_program(0);
}

void crash(unsigned code) {
  netlog_call_end(false);
  handlers.crash(code);
  end_program(0);
}

void end_program(int status) {
  netlog_call_end(false);
  fflush(stdout);
  fflush(stderr);
  keyboard_close();
  std::exit(status);
}

}  // namespace kvn
