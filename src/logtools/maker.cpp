// LoGMaKeR: makes netlog.sys with index 0 and the configured number of empty records.
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "common/host.h"
#include "common/hostfiles.h"
#include "common/netconfig.h"
#include "common/records.h"
#include "common/tables.h"
#include "common/usage.h"
#include "logtools/logtools.h"
#include "platform/platform.h"

namespace kvn {

namespace {

// A crash is the one end handled here: its code goes out in hexadecimal and the status is still 0.
// Other ends take the common plain_program_end path.
int maker_end(const ProgramEnd& end) {
  if (end.reason != EndReason::crash) return plain_program_end(default_host(), end);
  say_error("Whoops, crash %x\n", end.code);
  return 0;
}

// The history of an existing log is kept as netlog.old beside it before the log is made anew.
bool keep_old_log(const std::string& path) {
  std::vector<uint8_t> old;
  std::string kept = net_path(default_host(), "netlog.old");
  // Both steps report through err: a failed read gives errno, otherwise the result of replace_file
  // counts, so 0 means the copy stands.
  int err = read_whole_file(path, old) ? replace_file(kept, old.data(), old.size()) : errno;
  if (err == 0) return true;
  say_error("Cant keep %s as %s (%s)\n", path.c_str(), kept.c_str(), error_text(err).c_str());
  return false;
}

}  // namespace

// The file is two index bytes followed by fixed-size records, so with 69-byte records slot n
// starts at 2 + 69 * n, for example slot 3 at 209. The viewer computes the same offsets, so a
// change of layout must be made on both sides.
int make_netlog(int fd, unsigned slots) {
  const uint8_t index[2] = {0, 0};
  if (!write_exact_at(fd, 0, index, 2)) {
    say_error("error writing\n");
    return 1;
  }
  const NetLogRecord empty;
  for (unsigned n = 0; n < slots; ++n) {
    // The carriage return lets each number overwrite the last one; the newline after the loop ends
    // that line.
    printf("Rec #%u\r", n);
    if (!write_exact_at(fd, 2 + uint64_t{NetLogRecord::kSize} * n, empty.data(),
                        NetLogRecord::kSize)) {
      say_error("error writing\n");
      return 1;
    }
  }
  // A failed commit counts as a failed write, so status 0 also means that commit_file succeeded.
  if (!commit_file(fd)) {
    say_error("error writing\n");
    return 1;
  }
  say("\n");
  return 0;
}

namespace {

int make_log(int argc, const char* const* argv) {
  // The maker uses no arguments; only these two are answered instead of making the log.
  for (int i = 1; i < argc; ++i) {
    answer_help_or_version(argv[i], "LoGMaKeR", kMakerVersion,
                           "Usage: LoGMaKeR\n"
                           "\n"
                           "Makes the net log netlog.sys in the net directory of the host in the\n"
                           "current directory: index 0 and the number of empty records that\n"
                           "#maxlogrec of netconfg.inp gives (512 without one). An existing log is\n"
                           "first copied to netlog.old; it keeps its bytes beyond the last record.\n"
                           "Other arguments are ignored.\n"
                           "\n"
                           "Exit status: 0 done (also after a setting error in netconfg.inp), 1 the\n"
                           "file cannot be made or written, 2 the table file is missing or refused.\n");
  }
  // Help and version are answered before this, so they need neither table file nor configuration.
  load_host_settings();
  std::string path = net_path(default_host(), "netlog.sys");
  // Opening for update comes first because the old contents must still be there for keep_old_log
  // to copy.
  int fd = open_with_retries(path, OpenMode::update, Share::deny_write);
  // Without a copy of the old log nothing is overwritten: the run ends with 1 before make_netlog
  // touches the file.
  if (fd >= 0 && !keep_old_log(path)) {
    close_file(fd);
    return 1;
  }
  if (fd < 0) fd = open_with_retries(path, OpenMode::create, Share::deny_write);
  if (fd < 0) {
    say_error("Cant make %s (%s)\n", path.c_str(), error_text(errno).c_str());
    return 1;
  }
  int status = make_netlog(fd, netlog_slots(default_host()));
  close_file(fd);
  return status;
}

}  // namespace

int logmaker_main(int argc, const char* const* argv) {
  // A ProgramEnd thrown anywhere below, such as while the settings are loaded, is turned into an
  // exit status here.
  try {
    return program_status(make_log(argc, argv));
  } catch (const ProgramEnd& end) {
    return program_status(maker_end(end));
  }
}

}  // namespace kvn
