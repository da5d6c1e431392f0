/*
 * Compares the argument exactly and, after printing, ends the run through finish_run; any other
 * argument returns with nothing printed.
 */
#include "common/usage.h"

#include <cstdio>
#include <cstring>

#include "common/hostfiles.h"

#ifndef KVN_PACKAGE_VERSION
// Stands in when the build defines no version; a definition must be a string.
#define KVN_PACKAGE_VERSION "unknown"
#endif

namespace kvn {

const char* package_version() { return KVN_PACKAGE_VERSION; }

void answer_help_or_version(const char* arg, const char* program, const char* version,
                            const char* help) {
  if (std::strcmp(arg, "--help") == 0) {
    std::fputs(help, stdout);
  } else if (std::strcmp(arg, "--version") == 0) {
    std::printf("%s %s (kvnnet %s)\n", program, version, package_version());
  } else {
    return;
  }
  finish_run(0);
}

}  // namespace kvn
