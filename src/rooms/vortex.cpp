// Shared rooms are not exchanged yet, so there is no duplicate table to keep.
#include "rooms/vortex.h"

namespace kvn {

void vtx_load() {}
void vtx_save() {}

}  // namespace kvn
