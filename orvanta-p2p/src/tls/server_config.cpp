/*
 * Loads a private key and certificate chain from PEM or DER files, proves that they belong
 * together, and turns them into GnuTLS credentials for a server whose clients identify themselves
 * with raw Ed25519 keys. load_server_credentials is the common path: read, parse, compare,
 * install, then attach the client key check. build_tls_server_config hands the result to a
 * TlsServerConfig, which owns it along with the parsed priority string and applies both to a
 * session in configure_session. certificate_chain_not_after reuses the chain loader alone to find
 * the expiry date.
 */
#include "orvanta-p2p/tls/server_config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <fmt/format.h>

#include "orvanta-p2p/tls/pem.hpp"

namespace orvanta_p2p::tls {

namespace {

// TLS 1.3 only; clients must use a raw public key, the server sends its X.509 chain.
// AES-128-GCM comes first: with nettle it is several times faster than the alternatives.
// X25519 comes first of the key exchange groups: it is cheaper than P-256, and a client that
// sends only an X25519 key share (as many do) is then answered without a HelloRetryRequest; the
// rarer client that sends only a P-256 share while listing X25519 now gets the retry instead.
constexpr const char* kServerPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:+GROUP-X448:"
    "+GROUP-FFDHE2048:+GROUP-FFDHE3072:+GROUP-FFDHE4096:+GROUP-FFDHE6144:+GROUP-FFDHE8192:"
    "-CTYPE-CLI-ALL:+CTYPE-CLI-RAWPK:-CTYPE-SRV-ALL:+CTYPE-SRV-X509:%SERVER_PRECEDENCE";

// Takes the place of the library's default key log function, which writes session secrets to the
// file named by SSLKEYLOGFILE. Returning 0 reports success, so the handshake goes on.
int no_key_log(gnutls_session_t, const char*, const gnutls_datum_t*) { return 0; }

// Runs during the handshake once the client's Certificate message arrived. The library then
// checks the client's CertificateVerify signature with the same key.
int verify_client_key(gnutls_session_t session) {
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_CLIENT) != GNUTLS_CRT_RAWPK) return GNUTLS_E_CERTIFICATE_ERROR;
  unsigned count = 0;
  const gnutls_datum_t* list = gnutls_certificate_get_peers(session, &count);
  if (list == nullptr || count == 0) return GNUTLS_E_NO_CERTIFICATE_FOUND;
  // For a raw public key the first entry is the SubjectPublicKeyInfo itself, not an X.509
  // certificate, so it can be compared directly. A non-zero return from this callback ends the
  // handshake.
  if (!is_ed25519_spki({list[0].data, list[0].size})) return GNUTLS_E_CERTIFICATE_ERROR;
  return 0;
}

// Reads in chunks until end of file, so the size need not be known beforehand. An empty file gives
// an empty vector; it is left to the parsers to reject it.
std::expected<std::vector<uint8_t>, common::IoError> read_file(std::string_view path) {
  std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(common::IoError::from_errno(errno));
  std::vector<uint8_t> data;
  uint8_t buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; nothing is lost by trying again.
      if (errno == EINTR) continue;
      // close may overwrite errno, so the read's error is kept first.
      int e = errno;
      ::close(fd);
      return std::unexpected(common::IoError::from_errno(e));
    }
    if (n == 0) break;
    data.insert(data.end(), buf, buf + n);
  }
  ::close(fd);
  return data;
}

// The view borrows the vector's bytes and is valid only while the vector lives unchanged.
std::string_view as_text(const std::vector<uint8_t>& v) { return {reinterpret_cast<const char*>(v.data()), v.size()}; }

common::IoError library_error(int rc) { return common::IoError::other(gnutls_strerror(rc)); }

// Owns one library key handle for the length of a load. It is passed by reference, since a copy
// would hold the same handle and free it twice.
struct PrivKey {
  gnutls_x509_privkey_t key = nullptr;
  PrivKey() { gnutls_x509_privkey_init(&key); }
  ~PrivKey() { gnutls_x509_privkey_deinit(key); }
};

// Owns the imported certificates in file order, so an early return on any error path frees those
// already added.
struct CertList {
  std::vector<gnutls_x509_crt_t> certs;
  ~CertList() {
    for (auto c : certs) gnutls_x509_crt_deinit(c);
  }
};

// PKCS#8 first, then the plain forms (PKCS#1, SEC1) that the library recognises by content.
int import_der_key(gnutls_x509_privkey_t key, const std::vector<uint8_t>& der) {
  gnutls_datum_t d{const_cast<uint8_t*>(der.data()), static_cast<unsigned>(der.size())};
  // GNUTLS_PKCS_PLAIN with no password accepts only unencrypted PKCS#8. When this attempt fails
  // its code is dropped, and the caller sees the result of the second import.
  int rc = gnutls_x509_privkey_import_pkcs8(key, &d, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
  if (rc == 0) return 0;
  return gnutls_x509_privkey_import(key, &d, GNUTLS_X509_FMT_DER);
}

// The files come from these settings, at start and on every reload; each error names the one at
// fault, so that an operator can tell a missing certificate from an unreadable key.
std::string key_file(std::string_view path) { return fmt::format("key file ORVANTA_SP_KEY_PATH={}", path); }
std::string certificate_file(std::string_view path) {
  return fmt::format("certificate file ORVANTA_SP_CERT_PATH={}", path);
}

// A DER file is one key. In a PEM file the first section with a known key label decides: if its
// import fails, later sections are not tried. Other sections, such as certificates stored beside
// the key, are skipped, and so is "ENCRYPTED PRIVATE KEY", which therefore ends as no private key
// found.
std::expected<void, common::IoError> parse_key(std::string_view path, const std::vector<uint8_t>& data, PrivKey& out) {
  if (is_der_path(path)) {
    if (import_der_key(out.key, data) != 0) return std::unexpected(common::IoError::invalid_data("unknown or invalid key format"));
    return {};
  }
  auto sections = parse_pem(as_text(data));
  if (!sections) return std::unexpected(common::IoError::invalid_data(sections.error()));
  for (const auto& s : *sections) {
    if (s.label != "PRIVATE KEY" && s.label != "RSA PRIVATE KEY" && s.label != "EC PRIVATE KEY") continue;
    if (int rc = import_der_key(out.key, s.der); rc != 0) return std::unexpected(library_error(rc));
    return {};
  }
  return std::unexpected(common::IoError::invalid_data("no private key found in key file"));
}

std::expected<void, common::IoError> load_key(std::string_view path, PrivKey& out) {
  auto data = read_file(path);
  if (!data) return std::unexpected(std::move(data.error()).context("cannot read the " + key_file(path)));
  auto parsed = parse_key(path, *data, out);
  if (!parsed) return std::unexpected(std::move(parsed.error()).context("invalid " + key_file(path)));
  return {};
}

std::expected<void, common::IoError> import_cert(const std::vector<uint8_t>& der, CertList& out) {
  gnutls_x509_crt_t crt = nullptr;
  gnutls_x509_crt_init(&crt);
  gnutls_datum_t d{const_cast<uint8_t*>(der.data()), static_cast<unsigned>(der.size())};
  if (int rc = gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER); rc != 0) {
    // The list takes ownership only after a successful import, so a failed handle must be freed
    // here.
    gnutls_x509_crt_deinit(crt);
    return std::unexpected(library_error(rc));
  }
  out.certs.push_back(crt);
  return {};
}

// On success the list holds at least one certificate, which load_server_credentials relies on when
// it takes the front. A DER file supplies exactly one; a PEM file may supply several, and their
// order is kept because the first must be the server's own.
std::expected<void, common::IoError> parse_chain(std::string_view path, const std::vector<uint8_t>& data,
                                                 CertList& out) {
  if (is_der_path(path)) return import_cert(data, out);
  auto sections = parse_pem(as_text(data));
  if (!sections) return std::unexpected(common::IoError::invalid_data(sections.error()));
  for (const auto& s : *sections) {
    if (s.label != "CERTIFICATE") continue;
    if (auto r = import_cert(s.der, out); !r) return r;
  }
  if (out.certs.empty()) {
    return std::unexpected(common::IoError::invalid_data("certificate chain file did not contain any certificates"));
  }
  return {};
}

std::expected<void, common::IoError> load_chain(std::string_view path, CertList& out) {
  auto data = read_file(path);
  if (!data) return std::unexpected(std::move(data.error()).context("cannot read the " + certificate_file(path)));
  auto parsed = parse_chain(path, *data, out);
  if (!parsed) return std::unexpected(std::move(parsed.error()).context("invalid " + certificate_file(path)));
  return {};
}

// The public key in its DER SubjectPublicKeyInfo form, from either side.
std::optional<std::vector<uint8_t>> spki_of(gnutls_pubkey_t pub) {
  gnutls_datum_t out{};
  if (gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &out) != 0) return std::nullopt;
  std::vector<uint8_t> der(out.data, out.data + out.size);
  // The export allocated this buffer with the library's allocator, so it is copied and then
  // released with gnutls_free.
  gnutls_free(out.data);
  return der;
}

// Whether the key belongs to the chain's first certificate. The library checks this for some
// key types only (an Ed25519 key of another pair passes it), and a mismatch would otherwise show
// only as every handshake failing.
bool key_matches_certificate(gnutls_x509_privkey_t key, gnutls_x509_crt_t cert) {
  // The handles start as null because the chain of calls below stops at the first failure, and the
  // clean-up must free just those that were created. A failed step leaves same false and counts as
  // no match.
  gnutls_privkey_t priv = nullptr;
  gnutls_pubkey_t from_key = nullptr, from_cert = nullptr;
  bool same = false;
  if (gnutls_privkey_init(&priv) == 0 && gnutls_pubkey_init(&from_key) == 0 && gnutls_pubkey_init(&from_cert) == 0 &&
      gnutls_privkey_import_x509(priv, key, 0) == 0 && gnutls_pubkey_import_privkey(from_key, priv, 0, 0) == 0 &&
      gnutls_pubkey_import_x509(from_cert, cert, 0) == 0) {
    auto a = spki_of(from_key);
    auto b = spki_of(from_cert);
    same = a && b && *a == *b;
  }
  if (from_cert) gnutls_pubkey_deinit(from_cert);
  if (from_key) gnutls_pubkey_deinit(from_key);
  if (priv) gnutls_privkey_deinit(priv);
  return same;
}

}  // namespace

// Looks only at the last path component, ignoring case: "tls/key.DER" is DER, while "tls.der/key"
// has no extension and is read as PEM. A name that is nothing but ".der" is a hidden file without
// an extension, hence the test for a dot at position 0.
bool is_der_path(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = name.substr(dot + 1);
  // The length must be tested first, as std::equal reads as many characters of "der" as ext has.
  return ext.size() == 3 && std::equal(ext.begin(), ext.end(), "der", [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
         });
}

// Raw public keys need GNUTLS_ENABLE_RAWPK when the session is created; the priority string alone
// does not turn them on. GNUTLS_NO_SIGNAL keeps a write to a closed connection from raising
// SIGPIPE.
unsigned server_session_flags() { return GNUTLS_SERVER | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_SIGNAL; }

// An Ed25519 SubjectPublicKeyInfo has a fixed form: a 12-byte prefix naming the algorithm, then
// the 32-byte key, 44 in all. Matching size and prefix thus settles the key type.
bool is_ed25519_spki(std::span<const uint8_t> spki) {
  return spki.size() == 44 && std::equal(std::begin(kEd25519SpkiPrefix), std::end(kEd25519SpkiPrefix), spki.begin());
}

// Takes the key from the tail of the first entry, where an Ed25519 SubjectPublicKeyInfo holds it.
// The prefix is not examined here, so the list must come from a handshake that verify_client_key
// accepted.
std::optional<PubKey> peer_key_from_certificates(std::span<const std::vector<uint8_t>> certificates) {
  if (certificates.empty() || certificates[0].size() < PubKey::LEN) return std::nullopt;
  const auto& first = certificates[0];
  return PubKey::from_slice(std::span<const uint8_t>(first).last(PubKey::LEN));
}

TlsServerConfig::TlsServerConfig(gnutls_certificate_credentials_st* credentials, gnutls_priority_st* priority,
                                 std::vector<std::string> alpn)
    : credentials_(credentials), priority_(priority), alpn_(std::move(alpn)) {}

// Sessions refer to the credentials without copying them, so this object must outlive each session
// it configured.
TlsServerConfig::~TlsServerConfig() {
  gnutls_priority_deinit(priority_);
  gnutls_certificate_free_credentials(credentials_);
}

int TlsServerConfig::configure_session(gnutls_session_int* session) const {
  if (int rc = gnutls_priority_set(session, priority_); rc != 0) return rc;
  if (int rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_); rc != 0) return rc;
  // A client that presents no certificate fails the handshake; with a mere request it could go on
  // without an identity.
  gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_keylog_function(session, no_key_log);
  if (!alpn_.empty()) {
    std::vector<gnutls_datum_t> protos;
    protos.reserve(alpn_.size());
    for (const auto& p : alpn_) {
      // The entries point into the strings of alpn_ and do not own them; the cast is needed
      // because the library's type has no const.
      protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
    }
    // Not mandatory: a client without a common protocol completes the handshake, and the
    // HTTP/2 set-up reports the missing protocol itself.
    if (int rc = gnutls_alpn_set_protocols(session, protos.data(), static_cast<unsigned>(protos.size()), 0); rc != 0) {
      return rc;
    }
  }
  return 0;
}

ServerCredentials::~ServerCredentials() {
  if (cred) gnutls_certificate_free_credentials(cred);
}

std::expected<ServerCredentials, common::IoError> load_server_credentials(std::string_view cert_path,
                                                                         std::string_view key_path) {
  PrivKey key;
  if (auto r = load_key(key_path, key); !r) return std::unexpected(r.error());
  CertList chain;
  if (auto r = load_chain(cert_path, chain); !r) return std::unexpected(r.error());

  if (!key_matches_certificate(key.key, chain.certs.front())) {
    return std::unexpected(library_error(GNUTLS_E_CERTIFICATE_KEY_MISMATCH)
                               .context(fmt::format("the {} does not belong to the {}", key_file(key_path),
                                                    certificate_file(cert_path))));
  }
  ServerCredentials out;
  if (int rc = gnutls_certificate_allocate_credentials(&out.cred); rc != 0) {
    // Leaves nothing for the destructor of out to free after a failed allocation.
    out.cred = nullptr;
    return std::unexpected(library_error(rc));
  }
  // The library keeps its own copies, so key and chain can be freed when this function returns.
  int rc = gnutls_certificate_set_x509_key(out.cred, chain.certs.data(), static_cast<int>(chain.certs.size()), key.key);
  if (rc < 0) {
    return std::unexpected(library_error(rc).context(
        fmt::format("cannot use the {} with the {}", key_file(key_path), certificate_file(cert_path))));
  }
  // The check is stored in the credentials, not in a session, so the QUIC set-up that loads them
  // through this function gets it too.
  gnutls_certificate_set_verify_function(out.cred, verify_client_key);
  return out;
}

std::expected<std::chrono::system_clock::time_point, common::IoError> certificate_chain_not_after(
    std::string_view cert_path) {
  CertList chain;
  if (auto r = load_chain(cert_path, chain); !r) return std::unexpected(r.error());
  std::optional<time_t> earliest;
  for (auto crt : chain.certs) {
    const time_t t = gnutls_x509_crt_get_expiration_time(crt);
    // A chain stops being valid when its first member expires, so the minimum counts: expiry times
    // 2000 and 1500 give 1500. The library returns -1 when it cannot read a date, and such a
    // certificate is passed over.
    if (t != time_t(-1) && (!earliest || t < *earliest)) earliest = t;
  }
  if (!earliest) {
    return std::unexpected(common::IoError::invalid_data("no expiry date").context("invalid " + certificate_file(cert_path)));
  }
  return std::chrono::system_clock::from_time_t(*earliest);
}

std::expected<SharedTlsServerConfig, common::IoError> build_tls_server_config(std::string_view cert_path,
                                                                             std::string_view key_path,
                                                                             std::vector<std::string> alpn) {
  auto cred = load_server_credentials(cert_path, key_path);
  if (!cred) return std::unexpected(cred.error());
  gnutls_priority_t prio = nullptr;
  // The priority string is parsed once here and shared by the sessions. If that fails, cred has
  // not been released yet and frees the credentials itself.
  if (int rc = gnutls_priority_init(&prio, kServerPriority, nullptr); rc != 0) return std::unexpected(library_error(rc));
  return std::make_shared<const TlsServerConfig>(cred->release(), prio, std::move(alpn));
}

}  // namespace orvanta_p2p::tls
