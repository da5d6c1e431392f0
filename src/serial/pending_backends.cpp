// Back ends not yet available in this build.
#include "serial/line.h"

namespace kvn {

std::unique_ptr<LineBackend> make_tty_line(const std::string&, std::string& error) {
  error = "the tty back end is not available yet";
  return nullptr;
}

}  // namespace kvn
