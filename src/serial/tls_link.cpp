/*
 * Builds a pair of OpenSSL contexts from one set of certificate, key and trust files, one for
 * taking calls and one for making them, and runs single sessions over a connected socket. The
 * context comes first, then a link made from it; the handshake is repeated until it reports
 * success, and only then do reads and writes carry data. When OpenSSL cannot go on, the link notes
 * which poll events it waits for and returns to its caller. The configuration check at the end
 * goes through the same context building, then looks at dates and the chain of trust.
 */
#include "serial/tls_link.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace kvn {

namespace {

// Drains OpenSSL's error queue, oldest entry first, into one message, which also leaves the queue
// empty for the next operation.
std::string openssl_error(const char* what) {
  std::string s = what;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    s += std::string(": ") + buf;
  }
  return s;
}

struct CtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

}  // namespace

class TlsContext {
 public:
  // SSL_new takes its own reference to the SSL_CTX, so sessions already made outlive this object.
  std::unique_ptr<SSL_CTX, CtxDeleter> server, client;
};

namespace {

// Both roles present their own certificate and insist on the peer's.
SSL_CTX* make_ctx(const SSL_METHOD* method, const TlsFiles& f, std::string& error) {
  SSL_CTX* c = SSL_CTX_new(method);
  if (!c) {
    error = openssl_error("cannot make a TLS context");
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  // Partial writes let SSL_write report success after a single record. The moving buffer mode
  // allows a retry from another address, which matters because the data comes from a queue whose
  // storage may move in between.
  SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate_chain_file(c, f.cert.c_str()) != 1) {
    error = openssl_error(("cannot use the certificate " + f.cert).c_str());
  } else if (SSL_CTX_use_PrivateKey_file(c, f.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    error = openssl_error(("cannot use the key " + f.key).c_str());
  } else if (SSL_CTX_check_private_key(c) != 1) {
    error = openssl_error(("the key " + f.key + " does not belong to " + f.cert).c_str());
  } else if (SSL_CTX_load_verify_locations(c, f.ca.c_str(), nullptr) != 1) {
    error = openssl_error(("cannot use the trust file " + f.ca).c_str());
  } else {
    // On the server, SSL_VERIFY_PEER alone would accept a caller that presents no certificate; the
    // second flag makes that a failed handshake.
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    return c;
  }
  // Each failed step above ends here, so the half-made context is freed and `error` holds the
  // message of the first step that failed.
  SSL_CTX_free(c);
  return nullptr;
}

// Owns the SSL object but not the socket: SSL_set_fd leaves the descriptor open when the session
// is freed, so whoever opened it closes it, after the link is done with it.
class OpenSslLink : public TlsLink {
 public:
  explicit OpenSslLink(SSL* ssl) : ssl_(ssl) {}
  ~OpenSslLink() override { SSL_free(ssl_); }

  int handshake() override {
    // SSL_get_error also looks at the thread's error queue, so a stale entry could make a plain
    // wait look like a failure. The read and write loops clear it for the same reason.
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      events_ = 0;
      return 1;
    }
    if (waiting(SSL_get_error(ssl_, r))) return 0;
    // A rejected certificate gets its own reason here, since the general error text would not say
    // whether it was, for instance, expired or unknown.
    long verify = SSL_get_verify_result(ssl_);
    error_ = verify != X509_V_OK ? std::string("the peer's certificate: ") +
                                       X509_verify_cert_error_string(verify)
                                 : openssl_error("TLS handshake failed");
    return -1;
  }

  bool read_into(ByteQueue& q, size_t limit) override {
    uint8_t buf[4096];
    events_ = 0;
    // The limit is tested before each read, not within it, so the queue can pass it by up to 4095
    // bytes: with a limit of 1000 and 999 queued, a full read leaves 5095.
    while (q.size() < limit) {
      ERR_clear_error();
      int r = SSL_read(ssl_, buf, sizeof buf);
      if (r > 0) {
        q.push(buf, static_cast<size_t>(r));
        continue;
      }
      int e = SSL_get_error(ssl_, r);
      if (waiting(e)) return true;
      // SSL_ERROR_ZERO_RETURN is the peer's orderly close of the session; other errors take their
      // text from the error queue.
      error_ = e == SSL_ERROR_ZERO_RETURN ? "the peer ended the session" : openssl_error("TLS read failed");
      return false;
    }
    return true;
  }

  bool write_from(ByteQueue& q) override {
    events_ = 0;
    while (!q.empty()) {
      // 16384 bytes is the most one TLS record carries, so 40000 queued bytes go out as 16384,
      // 16384 and 7232 if the socket takes them all.
      size_t n = std::min<size_t>(q.size(), 16384);
      ERR_clear_error();
      int r = SSL_write(ssl_, q.data(), static_cast<int>(n));
      if (r > 0) {
        // Bytes leave the queue only once SSL_write has taken them. After a wait, OpenSSL expects
        // the retry to offer the same bytes again, so they have to stay at the front.
        q.drop(static_cast<size_t>(r));
        continue;
      }
      int e = SSL_get_error(ssl_, r);
      if (waiting(e)) return true;
      error_ = openssl_error("TLS write failed");
      return false;
    }
    return true;
  }

  short events() const override { return events_; }
  std::string error() const override { return error_; }

  PeerCertificate peer() const override {
    PeerCertificate p;
    // This call returns a reference of our own, released by X509_free below. Without a certificate
    // all fields stay empty, which peer_matches treats as matching no pin.
    X509* cert = SSL_get1_peer_certificate(ssl_);
    if (!cert) return p;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (X509_digest(cert, EVP_sha256(), md, &n) == 1) {
      static const char kHex[] = "0123456789abcdef";
      for (unsigned int i = 0; i < n; ++i) {
        // High half first: 0x3f becomes "3f". The digits are lower case because peer_matches
        // lowers the pin before comparing.
        p.sha256 += kHex[md[i] >> 4];
        p.sha256 += kHex[md[i] & 15];
      }
    }
    X509_NAME* name = X509_get_subject_name(cert);
    if (BIO* bio = BIO_new(BIO_s_mem())) {
      if (X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253) >= 0) {
        char* text = nullptr;
        // The text belongs to the BIO and has no terminating NUL, so it is copied by length before
        // BIO_free.
        long len = BIO_get_mem_data(bio, &text);
        if (text && len > 0) p.subject.assign(text, static_cast<size_t>(len));
      }
      BIO_free(bio);
    }
    // Starting from -1 searches from the first entry, so the first common name counts if the
    // subject has several.
    int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (at >= 0) {
      ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
      unsigned char* utf8 = nullptr;
      int len = ASN1_STRING_to_UTF8(&utf8, cn);
      if (len > 0) p.common_name.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
      OPENSSL_free(utf8);
    }
    X509_free(cert);
    return p;
  }

 private:
  // Turns OpenSSL's two "try again" results into poll flags. Either can come from a read or a
  // write, as TLS may need to send in order to receive and the other way round.
  bool waiting(int e) {
    if (e == SSL_ERROR_WANT_READ) events_ |= POLLIN;
    if (e == SSL_ERROR_WANT_WRITE) events_ |= POLLOUT;
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
  }

  SSL* ssl_;
  short events_ = 0;
  std::string error_;
};

}  // namespace

std::shared_ptr<TlsContext> make_tls_context(const TlsFiles& files, std::string& error) {
  if (files.cert.empty() || files.key.empty() || files.ca.empty()) {
    error = "tls needs cert=FILE, key=FILE and ca=FILE";
    return nullptr;
  }
  auto ctx = std::make_shared<TlsContext>();
  ctx->server.reset(make_ctx(TLS_server_method(), files, error));
  if (!ctx->server) return nullptr;
  ctx->client.reset(make_ctx(TLS_client_method(), files, error));
  if (!ctx->client) return nullptr;
  return ctx;
}

std::unique_ptr<TlsLink> TlsLink::make(const std::shared_ptr<TlsContext>& ctx, int fd, bool server,
                                       const std::string& peer_name, std::string& error) {
  SSL* ssl = SSL_new(server ? ctx->server.get() : ctx->client.get());
  if (!ssl || SSL_set_fd(ssl, fd) != 1) {
    error = openssl_error("cannot start TLS");
    // SSL_free accepts null, so this covers both a failed SSL_new and a failed SSL_set_fd.
    SSL_free(ssl);
    return nullptr;
  }
  // The role has to be set before handshake(), because SSL_do_handshake takes it from the session.
  if (server) {
    SSL_set_accept_state(ssl);
  } else {
    SSL_set_connect_state(ssl);
    if (!peer_name.empty()) {
      // An address must be in the certificate as an address, a name as a name.
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      bool ok = X509_VERIFY_PARAM_set1_ip_asc(param, peer_name.c_str()) == 1;
      if (!ok) {
        SSL_set_tlsext_host_name(ssl, peer_name.c_str());
        ok = SSL_set1_host(ssl, peer_name.c_str()) == 1;
      }
      if (!ok) {
        error = "cannot check the certificate against " + peer_name;
        SSL_free(ssl);
        return nullptr;
      }
    }
  }
  return std::make_unique<OpenSslLink>(ssl);
}

}  // namespace kvn

namespace kvn {

namespace {

// The certificates of a PEM file, in order; empty when it holds none or cannot be read.
std::vector<X509*> read_certificates(const std::string& path) {
  // The caller owns the certificates returned and frees each with X509_free.
  std::vector<X509*> out;
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return out;
  while (X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr)) out.push_back(x);
  std::fclose(f);
  // The loop stops when a read fails, even at a normal end of file, and that leaves an error
  // queued which would otherwise turn up in a later message.
  ERR_clear_error();
  return out;
}

std::string subject_of(X509* x) {
  char buf[256];
  X509_NAME_oneline(X509_get_subject_name(x), buf, sizeof buf);
  return buf;
}

void check_dates(X509* x, const std::string& what, std::vector<std::string>& problems) {
  // A negative result means the time has passed, a positive one that it is still to come.
  if (X509_cmp_current_time(X509_get0_notAfter(x)) < 0) {
    problems.push_back(what + " (" + subject_of(x) + ") has expired");
  } else if (X509_cmp_current_time(X509_get0_notBefore(x)) > 0) {
    problems.push_back(what + " (" + subject_of(x) + ") is not valid yet");
  }
}

}  // namespace

std::vector<std::string> check_tls_files(const TlsFiles& files) {
  std::vector<std::string> problems;
  struct Named {
    const char* option;
    const std::string& path;
  } named[] = {{"cert=", files.cert}, {"key=", files.key}, {"ca=", files.ca}};
  for (const auto& n : named) {
    if (n.path.empty()) {
      problems.push_back(std::string("tls needs ") + n.option + "FILE");
    } else if (FILE* f = std::fopen(n.path.c_str(), "r")) {
      std::fclose(f);
    } else {
      problems.push_back(std::string(n.option) + n.path + ": " + std::strerror(errno));
    }
  }
  // The context can only fail again on a missing file, so the checks stop here with the clearer
  // messages.
  if (!problems.empty()) return problems;
  std::string error;
  if (!make_tls_context(files, error)) {
    problems.push_back(error);
    return problems;
  }
  std::vector<X509*> own = read_certificates(files.cert);
  std::vector<X509*> trusted = read_certificates(files.ca);
  // The first certificate in the file is the node's own; those after it are the chain sent along
  // with it.
  for (size_t i = 0; i < own.size(); ++i) {
    check_dates(own[i], i == 0 ? "the certificate " + files.cert : "a chain certificate in " + files.cert,
                problems);
  }
  for (X509* x : trusted) check_dates(x, "a trusted CA in " + files.ca, problems);
  // The peers check this certificate against their trust files, which are mostly this one.
  if (!own.empty() && problems.empty()) {
    // Repeats the check a peer would make: the trust file fills the store, and the chain
    // certificates only help to build a path and are not trusted themselves.
    X509_STORE* store = X509_STORE_new();
    for (X509* x : trusted) X509_STORE_add_cert(store, x);
    STACK_OF(X509)* chain = sk_X509_new_null();
    for (size_t i = 1; i < own.size(); ++i) sk_X509_push(chain, own[i]);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    if (X509_STORE_CTX_init(ctx, store, own[0], chain) == 1 && X509_verify_cert(ctx) != 1) {
      problems.push_back("the certificate " + files.cert + " is not vouched for by " + files.ca + ": " +
                         X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx)));
    }
    // The context goes first because it refers to the chain and the store. sk_X509_free frees just
    // the stack, and the store holds its own references, so the loops below still release each
    // certificate once.
    X509_STORE_CTX_free(ctx);
    sk_X509_free(chain);
    X509_STORE_free(store);
  }
  for (X509* x : own) X509_free(x);
  for (X509* x : trusted) X509_free(x);
  ERR_clear_error();
  return problems;
}

}  // namespace kvn
