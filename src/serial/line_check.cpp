// Checking a line setting.
#include "serial/line_check.h"

#include <netdb.h>

#include <cstdlib>
#include <fstream>

#include "platform/platform.h"
#include "serial/tls_link.h"
#include "serial/vmodem_options.h"

namespace kvn {

namespace {

// True when getaddrinfo finds at least one stream address of either IP family; the list is freed
// at once because only success matters. A lookup may wait on the name service, and no socket is
// created. With `passive` the address is meant for listening rather than connecting.
bool resolves(const std::string& host, const std::string& port, bool passive) {
  struct addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (passive) hints.ai_flags = AI_PASSIVE;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return false;
  freeaddrinfo(res);
  return true;
}

void add_tls(const TlsFiles& files, const std::string& where, std::vector<std::string>& problems) {
  for (const auto& p : check_tls_files(files)) problems.push_back(where + p);
}

// Reads the book line by line and goes on after a bad one, so a single run reports the problems of
// the whole book, each with its line number.
void check_phonebook(const VmodemOptions& o, std::vector<std::string>& problems) {
  std::ifstream in(o.phonebook);
  if (!in) {
    problems.push_back("phonebook=" + o.phonebook + ": cannot be read");
    return;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::string where = o.phonebook + " line " + std::to_string(number) + ": ";
    std::string dialled;
    PhoneBookEntry entry;
    // The entry starts from the settings of the whole line, which lets the TLS test below tell an
    // entry's own files from the common ones.
    entry.call = o.call;
    entry.tls_files = o.tls_files;
    std::vector<std::string> unknown;
    if (!read_phonebook_line(line, dialled, entry, &unknown)) {
      // Blank lines and lines with # in the first column are skipped silently. The search comes
      // first, so line[0] is read only when the line has a character.
      if (line.find_first_not_of(" \t\r") != std::string::npos && line[0] != '#') {
        problems.push_back(where + "not \"NUMBER HOST:PORT [options]\"");
      }
      continue;
    }
    for (const auto& u : unknown) problems.push_back(where + "unknown word \"" + u + "\"");
    std::string host, port;
    // atol gives 0 for a port that is not a number, so HOST:telnet is reported here and never
    // looked up.
    if (!split_host_port(entry.where, host, port) || std::atol(port.c_str()) == 0) {
      problems.push_back(where + "\"" + entry.where + "\" is not HOST:PORT");
    } else if (!resolves(host, port, false)) {
      problems.push_back(where + "the name " + host + " is not resolved");
    }
    bool own_files = entry.tls_files.cert != o.tls_files.cert || entry.tls_files.key != o.tls_files.key ||
                     entry.tls_files.ca != o.tls_files.ca;
    // check_tcp has already checked the common files when TLS is on for the whole line; repeating
    // that here would report the same problem for every entry.
    if (entry.call.tls && (own_files || !o.call.tls)) add_tls(entry.tls_files, where, problems);
  }
}

std::vector<std::string> check_tcp(const std::string& args) {
  std::vector<std::string> problems;
  VmodemOptions o;
  std::string error;
  if (!parse_vmodem_options(args, o, error)) {
    problems.push_back(error);
    return problems;
  }
  if (!resolves(o.listen_host == "*" ? "" : o.listen_host, o.listen_service, true)) {
    problems.push_back("listen=" + o.listen_host + ":" + o.listen_service + ": no such address here");
  }
  // Files that are named get checked even with TLS off for the whole line, since a phone book
  // entry can have it on by itself.
  if (o.call.tls || !o.tls_files.cert.empty() || !o.tls_files.key.empty() || !o.tls_files.ca.empty()) {
    add_tls(o.tls_files, "", problems);
  }
  if (!o.phonebook.empty()) check_phonebook(o, problems);
  return problems;
}

}  // namespace

std::vector<std::string> check_line_setting(const std::string& setting) {
  std::vector<std::string> problems;
  if (setting == "stdio") return problems;
  // compare clamps the count to the string's length, so a setting shorter than four characters
  // simply differs.
  if (setting.compare(0, 4, "tcp:") == 0) return check_tcp(setting.substr(4));
  if (setting.compare(0, 4, "tty:") == 0) {
    std::string rest = setting.substr(4);
    size_t comma = rest.find(',');
    std::string device = rest.substr(0, comma);
    // Everything after the first comma is one option: "/dev/ttyS0,clocal" gives device
    // "/dev/ttyS0" and option "clocal", while "clocal,x" is reported whole.
    if (comma != std::string::npos && rest.substr(comma + 1) != "clocal") {
      problems.push_back("unknown serial port option \"" + rest.substr(comma + 1) + "\" (only clocal)");
    }
    PathInfo info = path_info(device, true);
    if (device.empty()) {
      problems.push_back("tty: needs a device");
    } else if (!info.exists) {
      problems.push_back(device + ": no such device");
    } else if (!info.char_device) {
      problems.push_back(device + ": not a serial device");
    }
    return problems;
  }
  problems.push_back("\"" + setting + "\" is none of stdio, tty:DEVICE[,clocal], tcp:listen=ADDR:PORT[,...]");
  return problems;
}

}  // namespace kvn
