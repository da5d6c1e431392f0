// Reading the virtual modem's settings and its phone book.
#include "serial/vmodem_options.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kvn {

namespace {

// Turns the KVN_COMn settings string and the phone book's lines into plain values.
// parse_vmodem_options cuts the string at commas and gives each item to option(), which tries its
// own keys before call_option and tls_file. read_phonebook_line uses the same two helpers, so
// telnet, tls and the file keys are spelt alike in both places. look_up_number reads the book line
// by line and compares numbers by their digits alone, lending each line a copy of the caller's
// options to add to.
std::string digits_of(const std::string& s) {
  std::string d;
  for (char c : s) {
    if (isdigit(static_cast<unsigned char>(c))) d += c;
  }
  return d;
}

// telnet and tls: for every call, in and out (KVN_COMn), or for calls to one number (its
// phone-book line).
bool call_option(const std::string& item, CallOptions& o) {
  if (item == "telnet") o.telnet = true;
  if (item == "tls") o.tls = true;
  return item == "telnet" || item == "tls";
}

bool tls_file(const std::string& item, TlsFiles& files) {
  // compare() stops at the end of a short item, so an item shorter than a prefix simply does not
  // match.
  std::string* field = item.compare(0, 5, "cert=") == 0  ? &files.cert
                       : item.compare(0, 4, "key=") == 0 ? &files.key
                       : item.compare(0, 3, "ca=") == 0  ? &files.ca
                                                         : nullptr;
  // The value runs from the first '=', so a file name may itself contain '='.
  if (field) *field = item.substr(item.find('=') + 1);
  return field != nullptr;
}

bool option(const std::string& item, VmodemOptions& o, std::string& error) {
  if (item.compare(0, 7, "listen=") == 0) {
    if (!split_host_port(item.substr(7), o.listen_host, o.listen_service)) {
      error = "listen= wants ADDR:PORT, not \"" + item.substr(7) + "\"";
      return false;
    }
    return true;
  }
  // A bare "phonebook=" does not match here and ends as an unknown option below.
  if (item.compare(0, 10, "phonebook=") == 0 && item.size() > 10) {
    o.phonebook = item.substr(10);
    return true;
  }
  if (item.compare(0, 6, "speed=") == 0) {
    char* end = nullptr;
    long v = strtol(item.c_str() + 6, &end, 10);
    // strtol leaves `end` at the first character it could not use: "9600x" stops at 'x' and is
    // refused, and an empty value gives 0, refused too.
    if (v <= 0 || *end) {
      error = "speed= wants a number of bits per second, not \"" + item.substr(6) + "\"";
      return false;
    }
    o.fixed_speed = v;
    return true;
  }
  if (item == "throttle") {
    o.throttle = true;
    return true;
  }
  if (item.compare(0, 6, "lines=") == 0) {
    char* end = nullptr;
    long v = strtol(item.c_str() + 6, &end, 10);
    if (v < 1 || v > kMaxLines || *end) {
      error = "lines= wants a number of lines from 1 to " + std::to_string(kMaxLines) + ", not \"" +
              item.substr(6) + "\"";
      return false;
    }
    o.lines = static_cast<int>(v);
    return true;
  }
  if (call_option(item, o.call) || tls_file(item, o.tls_files)) return true;
  error = "unknown virtual modem option \"" + item + "\"";
  return false;
}

}  // namespace

bool split_host_port(const std::string& s, std::string& host, std::string& port) {
  // The last colon divides the two, so an IPv6 address keeps its own: "[::1]:5000" gives host
  // "::1" and port "5000". An empty port is refused. `host` and `port` may already be overwritten
  // when a later check returns false.
  size_t colon = s.rfind(':');
  if (colon == std::string::npos || colon + 1 >= s.size()) return false;
  host = s.substr(0, colon);
  port = s.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  for (char c : port) {
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  }
  return !host.empty() && atol(port.c_str()) <= 65535;
}

bool parse_vmodem_options(const std::string& args, VmodemOptions& out, std::string& error) {
  size_t pos = 0;
  // With `<=` a trailing comma still yields one last, empty item, which option() refuses; an empty
  // string is refused the same way. Items before a bad one have already been stored in `out`.
  while (pos <= args.size()) {
    size_t comma = args.find(',', pos);
    std::string item = args.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    if (!option(item, out, error)) return false;
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  // Checked after the loop because listen= may stand anywhere among the items.
  if (out.listen_host.empty()) {
    error = "the virtual modem needs listen=ADDR:PORT";
    return false;
  }
  return true;
}

std::string dial_target(const std::string& raw) {
  std::string target;
  for (char c : raw) {
    if (!isspace(static_cast<unsigned char>(c)) && c != ';') target += c;
  }
  // Blanks are gone by now, so the letter is found even after a space: " T 555-0100;" becomes
  // "555-0100".
  if (!target.empty() && (toupper(target[0]) == 'T' || toupper(target[0]) == 'P')) target.erase(0, 1);
  return target;
}

int look_up_number(const std::string& phonebook, const std::string& number, PhoneBookEntry& entry) {
  // "555-0100" and "5550100" both reduce to "5550100". A number without digits is answered with
  // -1, like a missing book, so it cannot match a line that has none either.
  std::string want = digits_of(number);
  if (phonebook.empty() || want.empty()) return -1;
  std::ifstream in(phonebook);
  if (!in) return -1;
  std::string line;
  while (std::getline(in, line)) {
    std::string dialled;
    // A fresh copy for each line keeps the options of a line that does not match out of the
    // result; `entry` changes only on a match, and the first match wins.
    PhoneBookEntry e = entry;
    if (read_phonebook_line(line, dialled, e) && digits_of(dialled) == want) {
      entry = e;
      return 1;
    }
  }
  return 0;
}

bool read_phonebook_line(const std::string& line, std::string& number, PhoneBookEntry& entry,
                         std::vector<std::string>* unknown) {
  // '#' marks a comment only in the first column. A line of blanks gets past this test and fails
  // at the two words below.
  if (line.empty() || line[0] == '#') return false;
  std::istringstream words(line);
  std::string extra;
  if (!(words >> number >> entry.where)) return false;
  while (words >> extra) {
    if (extra.compare(0, 5, "peer=") == 0) {
      // Options only add to what `entry` came in with: a line can switch telnet or tls on, but has
      // no word to switch them off.
      entry.peer = extra.substr(5);
    } else if (!call_option(extra, entry.call) && !tls_file(extra, entry.tls_files) && unknown) {
      unknown->push_back(extra);
    }
  }
  return true;
}

}  // namespace kvn
