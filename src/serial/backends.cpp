// Choosing a port's back end from its KVN_COMn value.
#include <memory>
#include <string>

#include "serial/driver.h"
#include "serial/line.h"

namespace kvn {

std::unique_ptr<LineBackend> make_line(const std::string& setting, std::string& error) {
  if (setting == "stdio") return make_stdio_line(error);
  if (setting.compare(0, 4, "tty:") == 0) return make_tty_line(setting.substr(4), error);
  if (setting.compare(0, 4, "tcp:") == 0) return make_virtual_modem(setting.substr(4), error);
  error = "unknown line back end (expected stdio, tty:DEVICE[,clocal] or tcp:listen=ADDR:PORT[,...])";
  return nullptr;
}

// Here rather than in the driver, so that a program whose driver is handed a factory of fewer back
// ends (kvnxfer's stdio line) links none of the others.
bool serial_open(int port, const std::string& setting, std::string& error) {
  if (port < 0 || port >= kDriverPorts) {
    error = "no such port";
    return false;
  }
  std::unique_ptr<LineBackend> line = make_line(setting, error);
  bool opened = line != nullptr;
  serial_attach_line(port, std::move(line));
  return opened;
}

}  // namespace kvn
