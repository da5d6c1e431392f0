// The duplicate-message (vortex) table, krvnvtx.sys.
#pragma once

namespace kvn {

void vtx_load();
void vtx_save();

}  // namespace kvn
