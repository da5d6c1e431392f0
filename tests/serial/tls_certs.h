// Certificates for tests of the tls option, made with the openssl program: one trust file (a
// test CA) with certificates for two nodes carrying 127.0.0.1 and localhost, a third signed by the
// same CA (mallory, who holds a good certificate but not the one a node is pinned to), and a
// stranger's certificate from a CA nobody trusts.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kvn::test {

// Makes ca.pem, alpha.pem/alpha.key, bravo.pem/bravo.key, mallory.pem/mallory.key and
// stranger.pem/stranger.key in `dir`;
// false when the openssl program is missing or fails.
inline bool make_test_certs(const std::string& dir) {
  std::string cmd =
      "cd '" + dir + "' && command -v openssl >/dev/null && {\n"
      "  key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out \"$1\"; }\n"
      "  ca() { key \"$1.key\" && openssl req -x509 -new -key \"$1.key\" -out \"$1.pem\" -days 3 "
      "-subj \"/CN=$1\"; }\n"
      "  node() { key \"$1.key\" && openssl req -new -key \"$1.key\" -subj \"/CN=$1\" -out \"$1.csr\" && "
      "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' >\"$1.ext\" && "
      "openssl x509 -req -in \"$1.csr\" -CA \"$2.pem\" -CAkey \"$2.key\" -CAcreateserial "
      "-extfile \"$1.ext\" -days 3 -out \"$1.pem\"; }\n"
      "  ca ca && ca other && node alpha ca && node bravo ca && node mallory ca && node stranger other;\n"
      "} >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// The SHA-256 fingerprint of a certificate file as `openssl x509 -fingerprint -sha256` prints it
// ("AB:CD:..."); empty when it cannot be read.
inline std::string fingerprint_of(const std::string& pem) {
  std::string cmd = "openssl x509 -noout -fingerprint -sha256 -in '" + pem + "' 2>/dev/null";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  size_t eq = out.find('=');
  if (eq == std::string::npos) return std::string();
  out = out.substr(eq + 1);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace kvn::test
