// File names as they travel between nodes: DOS wildcard patterns matched against Linux names, the
// plain name kept from a name a peer gives, and the names a peer may never make us write.
//
// Owns: nothing.
#pragma once

#include <string>

namespace kvn {

// DOS patterns, letter case ignored: '?' is one character, '*' any run of characters. A pattern
// with a dot is matched part by part against the name split at its last dot (no dot: an empty
// extension), and an extension of "*" also takes a name without one, so "*.*" matches every name
// and "README.*" matches README. A pattern without a dot is matched against the whole name.
bool dos_match(const std::string& pattern, const std::string& name);

// What follows the last '/', '\\' or ':' of a name a peer gave.
std::string plain_name(const std::string& name);

// A plain name a file may be stored under: not empty, ".", "..", nor a name of the host's data
// files or of the networker's own work files (refused_name).
bool storable_name(const std::string& plain);

// Names of the host's data files and of the work files the networker reads from the net directory
// (mail lists, routed-mail lists and transit files, request and send lists, mail.$$$, mail.chk,
// mailNNN.chk, msg.NNN, netlog.sys, netconfg.inp, ...), case ignored: a file arriving under one of
// them would be taken for the real one. Also every name of the host's family (krvn...: the table
// file's kept copy krvntabl.bak among them), the temporary and backup forms of those names
// (krvnvtx.sys.new, netlog.bak), the dated diagnostic files, the networker's hidden work (.kvn...)
// and the host kit's downloads directory.
bool refused_name(const std::string& plain);

// A pattern with a path part ('/', '\\', ':' or "..") would reach outside the room's directory.
bool pattern_has_path(const std::string& pattern);

}  // namespace kvn
