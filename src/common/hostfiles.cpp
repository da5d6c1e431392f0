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
  close_file(host.files.lines_lock);
}

int open_host_file(const std::string& name) {
  int fd = open_with_retries(name, OpenMode::update);
  if (fd < 0) {
    // errno is read before the message is built, as a call in between could change it. The
    // exception carries the text; plain_program_end prints it and then calls restore_loaded_table.
    std::string why = error_text(errno);
    throw ProgramEnd(EndReason::host_file_missing, 1, 0, "No file " + name + " (" + why + ")\n");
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
      // A lone line feed has length 1 and gets no prefix: "ab\n\ncd" at priority 6 goes out as
      // "<6>ab", an empty line and "<6>cd".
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
  // The first pass only measures and uses up its argument list, hence the copy; the second fills
  // the buffer. "abc" measures 3, needs 4 with the terminating zero and is cut back to 3.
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
  // Pushes out pending standard output first, so that the listing and the error keep their order
  // when both streams end in one place.
  fflush(stdout);
  va_list ap;
  va_start(ap, format);
  std::string text = vtext(format, ap);
  va_end(ap);
  console_write(stderr, kPriorityError, text);
}

std::string error_text(int err) { return std::to_string(err) + ": " + std::strerror(err); }

// The status is 0 whatever `code` is; the code travels beside it, and plain_program_end returns
// the status alone.
void normal_end(int code) { throw ProgramEnd(EndReason::normal, 0, static_cast<unsigned>(code)); }

void crash(unsigned code) { throw ProgramEnd(EndReason::crash, 0, code); }

void finish_run(int status) { throw ProgramEnd(EndReason::finished, status); }

int plain_program_end(Host& host, const ProgramEnd& end) {
  // The text goes in as an argument, not as the format, since a file name in it may contain a
  // percent sign.
  if (!end.text.empty()) say_error("%s", end.text.c_str());
  if (end.reason == EndReason::host_file_missing) restore_loaded_table(host);
  if (end.reason == EndReason::table_refused) remove_file(host_path(host, kTableFile));
  return end.status;
}

int program_status(int status) {
  fflush(stdout);
  fflush(stderr);
  keyboard_close();
  return status;
}

}  // namespace kvn
