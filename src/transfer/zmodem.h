// The external ZMODEM program: the line is lent to it for the time of its run.
//
// The program is the dsz record of the table file; its command line is the send or receive template
// of modcfg, split into words and filled word by word with two values, the port number (the line's
// driver port + 1, an integer) and the file name (a string). Conversions: %d %i %u (the port, or %s the name) and
// %%, optionally positional (%1$d, %2$s); flags, width and precision are kept as printf has them.
//
// Owns: nothing.
#pragma once

#include <string>
#include <vector>

namespace kvn {

struct Host;
struct Transfer;

// The prefix of zm_receive's work directories: hidden, so no download room offers one.
constexpr const char* kZmWorkPrefix = ".kvn-zm-";

// 1 when the program ended with exit code 0; otherwise event -40 and 0, and the line is cleared of
// what the other side's program still sends (it is cancelled) before it is given back.
// zm_receive runs the program in a new empty directory beside `name`, since the program names the
// file after the sender's header, and moves the one file it leaves there to `name`; it fails, and
// `name` stays as it was, when something already stands there or the program left other than one
// file. `whole_size` is the size in bytes the sender announced (-1: none): a program that failed
// after a file of exactly that size came has received it whole (its last word to the sender met a
// line already gone, while the sender took the file as sent), and the file is placed all the same.
// The program and its templates are those of t's Host, and so is the net log the failures go to;
// the line lent is t's.
int zm_receive(Transfer& t, const std::string& name, long long whole_size = -1);
int zm_send(Transfer& t, const std::string& name);

// Splits `tmpl` at blanks and fills each word with (port, name). False, with `error` set, when a
// conversion does not fit the two values (unknown conversion, wrong type, a third value, or
// positional and plain conversions mixed).
bool fill_template(const std::string& tmpl, int port, const std::string& name,
                   std::vector<std::string>& words, std::string& error);

}  // namespace kvn
