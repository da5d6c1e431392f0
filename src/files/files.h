// File requests and file sends between two nodes.
//
// Owns: nothing yet (the request and send lists N.rfl and N.sfl of the net directory).
#pragma once

namespace kvn {

// Calling side, on the current node.
void req_file();    // the node's file request list
void send_files();  // the node's file send list

// Answering side; each answers the pending command itself.
void serve_file_req();   // NET_FILE_REQ
void rcv_file(int code);  // NET_SEND_FILE (7) or NET_SEND_FILE_PROTO (30)

}  // namespace kvn
