// A TLS peer tied to its node: the certificate a call's peer presented, and the one the phone book
// of the virtual modem pins for a node (the word "peer=" on the node's line). The line hands the
// first up (com_peer_certificate) and looks up the second (com_pinned_peer); the answering side
// compares them when a node identifies itself.
//
// A pin is "sha256:HEX", the certificate's SHA-256 fingerprint (64 hex digits, colons and case
// ignored, as `openssl x509 -fingerprint -sha256` prints it), or its subject: the whole subject in
// RFC 2253 form ("CN=bravo,O=Example"), or, without any '=', its common name alone ("bravo").
//
// Owns nothing global.
#pragma once

#include <string>

namespace kvn {

struct PeerCertificate {
  std::string subject;      // RFC 2253 form; empty: no certificate (a plain call, a handed-over line)
  std::string common_name;  // the subject's CN
  std::string sha256;       // 64 lower-case hex digits
};

// Whether `cert` is the one `pin` names; a call without a certificate matches no pin.
bool peer_matches(const std::string& pin, const PeerCertificate& cert);

// The pin of a node in the phone book: the line of the number in its dial string (a complete dial
// command, "ATDT1-555-0200"), or, when that is empty or dials HOST:PORT directly, the line whose
// number is the node's id. Empty when no line pins it or there is no book.
std::string phonebook_pin(const std::string& phonebook, const std::string& dial_string,
                          const std::string& node_id);

// The phone book a KVN_COMn value names ("tcp:...,phonebook=FILE,..."); empty for none.
std::string phonebook_of_line(const std::string& line_setting);

}  // namespace kvn
