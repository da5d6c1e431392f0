// The host data files the networker keeps open from start-up to exit, and the console.
//
// HostFiles: the descriptors of netlog.sys, krvnroom.sys, krvnnet.sys, krvnlog.sys and calllog.sys
// (-1 when not open), held by a Host; the message files' own are in its MessageFiles.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

#include "common/program_end.h"

namespace kvn {

struct Host;

struct HostFiles {
  int netlog = -1;
  int room = -1;
  int net = -1;
  int log = -1;
  int calllog = -1;
  // Several lines (networker/lines.cpp): this process's own description of the lock file, whose
  // byte kLinesStoreByte a line holds for each turn at the shared files, kLinesLogByte each net
  // log write, kLinesStateByte each write of the call state file (common/callstate.h: every
  // writer merges its changes into the file's), kLinesNodeByte + N the line in a call with node N, and kLinesSlotByte + S the
  // process of line S+1 for its life. What a line's call is with, for kvnhost status: the 16-bit
  // word at kLinesCallWord + 2S, the node's index + 1 (0: not known yet), written by the line.
  int lines_lock = -1;
};
constexpr const char* kLinesLockFile = "kvnlines.lck";  // in the net directory
// The node bytes come after the lines' own: a node table holds up to 65535 nodes, and a node's
// byte must never be a line's slot byte or fall among the call words.
constexpr uint64_t kLinesStoreByte = 0, kLinesLogByte = 1, kLinesStateByte = 2, kLinesSlotByte = 4096, kLinesCallWord = 8192,
                   kLinesNodeByte = 65536;

void host_files_close(Host& host);

// open_with_retries for update (every descriptor is unbuffered), others allowed to read and write;
// failure ends the run with "No file %s" (EndReason::host_file_missing, status 1).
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

}  // namespace kvn
