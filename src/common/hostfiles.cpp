// Host data files, console messages and the program's ways out.
#include "common/hostfiles.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

void console_write(FILE* out, int priority, const std::string& text) {
  if (!console_to_journal(fileno(out))) {
    fputs(text.c_str(), out);
  } else {
    // Every line its own priority, as the journal reads it.
    std::string prefix = "<" + std::to_string(priority) + ">";
    size_t from = 0;
    while (from < text.size()) {
      size_t lf = text.find('\n', from);
      size_t end = lf == std::string::npos ? text.size() : lf + 1;
      if (end - from > 1) fputs(prefix.c_str(), out);
      fwrite(text.data() + from, 1, end - from, out);
      from = end;
    }
  }
  fflush(out);
}

namespace {

std::string vtext(const char* format, va_list ap) __attribute__((format(printf, 1, 0)));
std::string vtext(const char* format, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(&out[0], out.size(), format, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

void say(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string text = vtext(format, ap);
  va_end(ap);
  console_write(stdout, kPriorityInfo, text);
}

void say_error(const char* format, ...) {
  fflush(stdout);
  va_list ap;
  va_start(ap, format);
  std::string text = vtext(format, ap);
  va_end(ap);
  console_write(stderr, kPriorityError, text);
}

std::string error_text(int err) { return std::to_string(err) + ": " + std::strerror(err); }

void set_exit_handlers(const ExitHandlers& h) { handlers = h; }

void normal_exit(int code) {
  handlers.normal_exit(code);
  end_program(0);
}

void crash(unsigned code) {
  handlers.crash(code);
  end_program(0);
}

void end_program(int status) {
  fflush(stdout);
  fflush(stderr);
  keyboard_close();
  std::exit(status);
}

}  // namespace kvn
