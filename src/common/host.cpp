// The host of a program that serves one host directory.
#include "common/host.h"

namespace kvn {

Host& default_host() {
  static Host host;
  return host;
}

}  // namespace kvn
