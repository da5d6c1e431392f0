// Choosing a port's back end from its KVN_COMn value.
#include <memory>
#include <string>

#include "serial/line.h"

namespace kvn {

std::unique_ptr<LineBackend> make_line(const std::string& setting, std::string& error) {
  if (setting == "stdio") return make_stdio_line(error);
  if (setting.compare(0, 4, "tty:") == 0) return make_tty_line(setting.substr(4), error);
  if (setting.compare(0, 4, "tcp:") == 0) return make_virtual_modem(setting.substr(4), error);
  error = "unknown line back end (expected stdio, tty:DEVICE[,clocal] or tcp:listen=ADDR:PORT[,...])";
  return nullptr;
}

}  // namespace kvn
