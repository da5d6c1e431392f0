// The virtual modem's settings: the KVN_COMn value after "tcp:" and the lines of its phone book,
// read into plain values. Nothing here touches a socket.
//
// Owns: nothing global; the virtual modem keeps what configure() read.
#pragma once

#include <string>
#include <vector>

#include "serial/tls_link.h"

namespace kvn {

// How one call is carried besides its TCP connection.
struct CallOptions {
  bool telnet = false;
  bool tls = false;
};

constexpr int kMaxLines = 64;

struct VmodemOptions {
  std::string listen_host, listen_service, phonebook;
  long fixed_speed = 0;  // speed=: what CONNECT reports (0: the port's speed)
  bool throttle = false;
  int lines = 1;  // lines=N: calls held at once, each served on a line of its own
  CallOptions call;  // telnet and tls of KVN_COMn: for every call, in and out
  TlsFiles tls_files;
};

// Reads "listen=ADDR:PORT,phonebook=FILE,...", every item; false with `error` at the first bad one
// or when listen= is missing.
bool parse_vmodem_options(const std::string& args, VmodemOptions& out, std::string& error);

// "HOST:PORT" or "[IPv6]:PORT" into its two halves (the brackets dropped).
bool split_host_port(const std::string& s, std::string& host, std::string& port);

// What an ATD line dials: its blanks and ';' dropped, and a leading T or P (tone, pulse).
std::string dial_target(const std::string& raw);

// One line of the phone book: "NUMBER HOST:PORT [telnet] [tls] [cert=FILE] [key=FILE] [ca=FILE]
// [peer=PIN]". What the line names is added to the options it is given.
struct PhoneBookEntry {
  std::string where;  // HOST:PORT
  CallOptions call;
  TlsFiles tls_files;
  std::string peer;  // the certificate the node at that number must present (serial/peer_pin.h)
};

// One line of the phone book read: false for a comment, a blank line or one without its two
// words. Words it does not know go into `unknown` (the look-up passes over them).
bool read_phonebook_line(const std::string& line, std::string& number, PhoneBookEntry& entry,
                         std::vector<std::string>* unknown = nullptr);

// The phone book's line for `number` (digits compared): 1 found, 0 not in the book, -1 no book to
// look in. `entry` comes in with the options of KVN_COMn and leaves with the line's added.
int look_up_number(const std::string& phonebook, const std::string& number, PhoneBookEntry& entry);

}  // namespace kvn
