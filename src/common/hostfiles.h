// The host data files the networker keeps open from start-up to exit, and the console.
//
// Owns: the descriptors of netlog.sys, krvnmsg.sys, krvnroom.sys, krvnmail.sys, krvnnet.sys,
// krvnlog.sys and calllog.sys (-1 when not open), and the program's exit behaviour.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace kvn {

struct HostFiles {
  int netlog = -1;
  int msg = -1;
  int room = -1;
  int mail = -1;
  int net = -1;
  int log = -1;
  int calllog = -1;
};
extern HostFiles host_files;

void host_files_close();

// open_with_retries for update (every descriptor is unbuffered), others allowed to read and write; failure prints "No file %s" and
// ends the program with status 1.
int open_host_file(const std::string& name);

// Writes console text; when it goes to the journal, each line starts with its syslog priority.
constexpr int kPriorityError = 3;
constexpr int kPriorityWarning = 4;
constexpr int kPriorityNotice = 5;
constexpr int kPriorityInfo = 6;
void console_write(FILE* out, int priority, const std::string& text);

// Console output of the start-up messages.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same for errors and fatal messages, on standard error, so that a script or a service
// manager can tell them from the listing and the event echo on standard output.
void say_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A system error number with its reason in words: "13: Permission denied".
std::string error_text(int err);

// How this program ends. The networker installs its own normal exit and crash at start-up; the
// viewer and the log maker keep the plain ones (exit status 0; a crash as their Parts describe).
struct ExitHandlers {
  void (*normal_exit)(int code);
  void (*crash)(unsigned code);
};
void set_exit_handlers(const ExitHandlers& h);
[[noreturn]] void normal_exit(int code);
[[noreturn]] void crash(unsigned code);
// Ends the program with `status` after flushing the console. Tests replace nothing here; they run
// fatal paths as death tests or in child processes.
[[noreturn]] void end_program(int status);

}  // namespace kvn
