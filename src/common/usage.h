// --help and --version, answered the same way by every program before its own argument rules.
//
// Owns nothing.
#pragma once

namespace kvn {

// The version of the whole package, as the build names it.
const char* package_version();

// When `arg` is "--help" or "--version", prints `help` or "<program> <version> (kvnnet <package
// version>)" on standard output and ends the program with status 0; otherwise returns.
void answer_help_or_version(const char* arg, const char* program, const char* version,
                            const char* help);

}  // namespace kvn
