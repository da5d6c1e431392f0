// Choosing a port's back end from its KVN_COMn value.
#include <memory>
#include <string>

#include "serial/line.h"

namespace kvn {

std::unique_ptr<LineBackend> make_line(const std::string& spec, std::string& error) {
  if (spec == "stdio") return make_stdio_line(error);
  if (spec.compare(0, 4, "tty:") == 0) return make_tty_line(spec.substr(4), error);
  if (spec.compare(0, 4, "tcp:") == 0) return make_virtual_modem(spec.substr(4), error);
  error = "unknown line back end (expected stdio, tty:DEVICE[,clocal] or tcp:listen=ADDR:PORT[,...])";
  return nullptr;
}

}  // namespace kvn
