// Duplicate-message (vortex) detection: one mark per originating node and local room, the date,
// time and source number of the last message from that node stored in that room. A received
// message is new only when it is later than its mark; one written on this node is always a
// duplicate when it comes back.
//
// krvnvtx.sys (host directory): VortexEntry records one after another, no header:
//    0  orig_id (20)  the originating node's id, letters and digits only; first byte NUL: free
//   20  gen (16)      generation of the local room the messages were stored in
//   22  date (16)     day number of the last message stored from that node in that room
//   24  time (16)     its time code
//   26  my_vtx (32)   its source number (srcId)
// The key of an entry is (orig_id, gen), the id compared without regard to case. Entries are never
// removed. The file is made by the host kit; when it is missing the first save makes it.
//
// Owns: nothing of its own; the table and its index by key are the Host's (host.vortex).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/host.h"
#include "common/records.h"

namespace kvn {

constexpr const char* kVortexFile = "krvnvtx.sys";



void vortex_reset(Host& host);  // an empty table

// Reads krvnvtx.sys into the table (missing, empty or unreadable: an empty table). No memory for
// it: crash 0x7002.
void vtx_load(Host& host);
// True when the message in host.msgbuf, received for the local room of generation g, must not be stored.
bool is_vortex(Host& host, uint16_t g);
// Makes the message in host.msgbuf (just stored) the mark of its node and room g, and saves the entry.
void vtx_note(Host& host, uint16_t g);
// Saves the table after entry i changed; i = -1 at exit, which also empties the table. The whole
// file is written each time, through a new file and a rename (on a disk too full for that, over
// the file's own bytes), so a failed save loses no mark: the marks stay in memory and the next
// save that goes through carries them all. A failed save is reported in the net log and on the
// console (once while saves keep failing, and at exit). An empty table leaves the file as it is.
void vtx_save(Host& host, int i);

}  // namespace kvn
