// A TLS peer tied to its node: matching a certificate against a pin, and finding a node's pin.
#include "serial/peer_pin.h"

#include <cctype>

#include "serial/vmodem_at.h"
#include "serial/vmodem_options.h"

namespace kvn {

namespace {

std::string hex_digits_of(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == ':') continue;
    out += static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// The number an AT command line dials, as the virtual modem's own command interpreter reads it.
std::string dialled_number(const std::string& dial_string) {
  ModemCommands commands;
  std::string ignored;
  for (char c : dial_string + "\r") {
    ModemAction a = commands.take(static_cast<uint8_t>(c), ignored);
    if (a.kind == ModemAction::dial) return dial_target(a.number);
  }
  return std::string();
}

// True when the book has a line for `number`; `pin` is then what the line pins (perhaps nothing).
bool pin_of_number(const std::string& phonebook, const std::string& number, std::string& pin) {
  PhoneBookEntry entry;
  if (look_up_number(phonebook, number, entry) != 1) return false;
  pin = entry.peer;
  return true;
}

}  // namespace

bool peer_matches(const std::string& pin, const PeerCertificate& cert) {
  if (cert.subject.empty() && cert.sha256.empty()) return false;
  if (pin.compare(0, 7, "sha256:") == 0) return !cert.sha256.empty() && hex_digits_of(pin.substr(7)) == cert.sha256;
  if (pin.find('=') == std::string::npos) return !cert.common_name.empty() && pin == cert.common_name;
  return pin == cert.subject;
}

std::string phonebook_pin(const std::string& phonebook, const std::string& dial_string,
                          const std::string& node_id) {
  if (phonebook.empty()) return std::string();
  std::string number = dial_string.empty() ? std::string() : dialled_number(dial_string);
  std::string host, port, pin;
  if (!number.empty() && !split_host_port(number, host, port) && pin_of_number(phonebook, number, pin)) return pin;
  pin_of_number(phonebook, node_id, pin);
  return pin;
}

std::string phonebook_of_line(const std::string& line_setting) {
  if (line_setting.compare(0, 4, "tcp:") != 0) return std::string();
  VmodemOptions options;
  std::string ignored;
  if (!parse_vmodem_options(line_setting.substr(4), options, ignored)) return std::string();
  return options.phonebook;
}

}  // namespace kvn
