#pragma once
// An in-memory GnuTLS client in QUIC mode and the credentials around it: handshake bytes and
// secrets are exchanged per level (0 Initial, 1 Handshake, 2 application) without any socket,
// so a test drives the server side byte for byte.
#include <array>
#include <cerrno>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "velk-proto/crypto/key_schedule.hpp"
#include "velk-proto/crypto/tls_session.hpp"

namespace quic_tls_client {

using velk_proto::crypto::Keys;

// TLS 1.3 only, the client presenting a raw public key (or an X.509 certificate), the server X.509.
inline constexpr const char* kClientPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CTYPE-CLI-ALL:+CTYPE-CLI-RAWPK:-CTYPE-SRV-ALL:+CTYPE-SRV-X509:"
    "%DISABLE_TLS13_COMPAT_MODE";
inline constexpr const char* kClientPriorityX509 =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CTYPE-CLI-ALL:+CTYPE-CLI-X509:-CTYPE-SRV-ALL:+CTYPE-SRV-X509:"
    "%DISABLE_TLS13_COMPAT_MODE";

// A self-signed ECDSA certificate for "localhost" and its key.
struct X509Identity {
  gnutls_x509_crt_t crt = nullptr;
  gnutls_x509_privkey_t key = nullptr;
  X509Identity() {
    gnutls_x509_privkey_init(&key);
    gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    gnutls_x509_crt_init(&crt);
    gnutls_x509_crt_set_version(crt, 3);
    unsigned char serial[] = {1};
    gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
    gnutls_x509_crt_set_activation_time(crt, time(nullptr) - 3600);
    gnutls_x509_crt_set_expiration_time(crt, time(nullptr) + 86400);
    gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "localhost", 9);
    gnutls_x509_crt_set_key(crt, key);
    gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
  }
  ~X509Identity() {
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(key);
  }
  X509Identity(const X509Identity&) = delete;
  X509Identity& operator=(const X509Identity&) = delete;
  // Fresh credentials holding this certificate; the caller owns them.
  gnutls_certificate_credentials_t credentials() const {
    gnutls_certificate_credentials_t c;
    gnutls_certificate_allocate_credentials(&c);
    gnutls_x509_crt_t list[] = {crt};
    gnutls_certificate_set_x509_key(c, list, 1, key);
    return c;
  }
};

// Client credentials with a fresh raw public key of the given algorithm; none for no key at all.
struct ClientKey {
  std::vector<uint8_t> spki;
  gnutls_certificate_credentials_t cred = nullptr;
  explicit ClientKey(std::optional<gnutls_pk_algorithm_t> alg = GNUTLS_PK_EDDSA_ED25519) {
    gnutls_certificate_allocate_credentials(&cred);
    if (!alg) return;
    gnutls_privkey_t priv;
    gnutls_privkey_init(&priv);
    unsigned bits = *alg == GNUTLS_PK_ECDSA ? GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1) : 0;
    gnutls_privkey_generate(priv, *alg, bits, 0);
    gnutls_pubkey_t pub;
    gnutls_pubkey_init(&pub);
    gnutls_pubkey_import_privkey(pub, priv, 0, 0);
    gnutls_datum_t der;
    gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &der);
    spki.assign(der.data, der.data + der.size);
    gnutls_free(der.data);
    gnutls_pcert_st pcert;
    gnutls_pcert_import_rawpk(&pcert, pub, 0);
    // The credentials take over the certificate's contents and the key.
    gnutls_certificate_set_key(cred, nullptr, 0, &pcert, 1, priv);
  }
  ~ClientKey() { gnutls_certificate_free_credentials(cred); }
  ClientKey(const ClientKey&) = delete;
  ClientKey& operator=(const ClientKey&) = delete;
};

// Client credentials with an X.509 certificate instead of a raw public key.
struct ClientX509 {
  X509Identity id;
  gnutls_certificate_credentials_t cred = id.credentials();
  ~ClientX509() { gnutls_certificate_free_credentials(cred); }
};

// A GnuTLS client session in QUIC mode: what it writes collects in `out` by level, the secrets
// it installs in `read_secret`/`write_secret`, the server's transport parameters and any alert
// it receives are kept.
struct QuicClient {
  gnutls_session_t s = nullptr;
  std::array<std::vector<uint8_t>, 3> out;
  std::array<std::optional<tls13::Secret>, 3> read_secret, write_secret;
  std::vector<uint8_t> params;
  std::optional<std::vector<uint8_t>> server_params;
  std::optional<uint8_t> alert;
  int last_rc = 0;
  gnutls_cipher_algorithm_t cipher = GNUTLS_CIPHER_UNKNOWN;

  static QuicClient* self(gnutls_session_t s) { return static_cast<QuicClient*>(gnutls_session_get_ptr(s)); }
  static int idx(gnutls_record_encryption_level_t l) {
    return l == GNUTLS_ENCRYPTION_LEVEL_INITIAL ? 0 : l == GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE ? 1 : 2;
  }

  // `ext_type` carries the transport parameters `tp`; `server_name` is sent as SNI when given.
  QuicClient(gnutls_certificate_credentials_t cred, const char* priority, std::vector<std::string> alpn,
             unsigned ext_type, std::vector<uint8_t> tp,
             std::optional<std::string_view> server_name = "peer.example")
      : params(std::move(tp)), alpn_(std::move(alpn)) {
    gnutls_init(&s, GNUTLS_CLIENT | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA);
    gnutls_session_set_ptr(s, this);
    gnutls_session_set_keylog_function(s, velk_proto::crypto::no_key_log);
    gnutls_priority_set_direct(s, priority, nullptr);
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
    if (server_name) gnutls_server_name_set(s, GNUTLS_NAME_DNS, server_name->data(), server_name->size());
    std::vector<gnutls_datum_t> protos;
    for (auto& p : alpn_) protos.push_back({reinterpret_cast<unsigned char*>(p.data()), unsigned(p.size())});
    if (!protos.empty()) gnutls_alpn_set_protocols(s, protos.data(), protos.size(), 0);
    gnutls_handshake_set_secret_function(s, [](gnutls_session_t s, gnutls_record_encryption_level_t l, const void* r,
                                               const void* w, size_t n) -> int {
      auto* c = self(s);
      c->cipher = gnutls_cipher_get(s);
      if (r) c->read_secret[idx(l)].emplace(std::span(static_cast<const uint8_t*>(r), n));
      if (w) c->write_secret[idx(l)].emplace(std::span(static_cast<const uint8_t*>(w), n));
      return 0;
    });
    gnutls_handshake_set_read_function(s, [](gnutls_session_t s, gnutls_record_encryption_level_t l,
                                             gnutls_handshake_description_t t, const void* d, size_t n) -> int {
      if (t == GNUTLS_HANDSHAKE_CHANGE_CIPHER_SPEC) return 0;
      auto& o = self(s)->out[idx(l)];
      o.insert(o.end(), static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + n);
      return 0;
    });
    gnutls_alert_set_read_function(s, [](gnutls_session_t s, gnutls_record_encryption_level_t, gnutls_alert_level_t,
                                         gnutls_alert_description_t d) -> int {
      self(s)->alert = uint8_t(d);
      return 0;
    });
    gnutls_session_ext_register(
        s, "QUIC Transport Parameters", ext_type, GNUTLS_EXT_TLS,
        [](gnutls_session_t s, const unsigned char* d, size_t n) -> int {
          self(s)->server_params = std::vector<uint8_t>(d, d + n);
          return 0;
        },
        [](gnutls_session_t s, gnutls_buffer_t b) -> int {
          auto& p = self(s)->params;
          gnutls_buffer_append_data(b, p.data(), p.size());
          return int(p.size());
        },
        nullptr, nullptr, nullptr, GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE);
    gnutls_transport_set_pull_function(s, [](gnutls_transport_ptr_t, void*, size_t) -> ssize_t {
      errno = EAGAIN;
      return -1;
    });
    gnutls_transport_set_push_function(s, [](gnutls_transport_ptr_t, const void*, size_t) -> ssize_t {
      errno = EIO;
      return -1;
    });
  }
  // The usual client of a connection: raw public key, ALPN "h3", the QUIC v1 extension, no SNI.
  QuicClient(gnutls_certificate_credentials_t cred, std::vector<uint8_t> tp)
      : QuicClient(cred, kClientPriority, {"h3"}, 0x39, std::move(tp), std::nullopt) {}
  ~QuicClient() { gnutls_deinit(s); }
  QuicClient(const QuicClient&) = delete;
  QuicClient& operator=(const QuicClient&) = delete;

  void step() { last_rc = gnutls_handshake(s); }
  void feed(int level, std::span<const uint8_t> data) {
    auto l = level == 0 ? GNUTLS_ENCRYPTION_LEVEL_INITIAL
             : level == 1 ? GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE
                          : GNUTLS_ENCRYPTION_LEVEL_APPLICATION;
    last_rc = gnutls_handshake_write(s, l, data.data(), data.size());
    if (last_rc >= 0) step();
  }
  std::vector<uint8_t> take(int level) { return std::exchange(out[level], {}); }
  tls13::CipherSuite suite() const {
    return cipher == GNUTLS_CIPHER_AES_256_GCM ? tls13::CipherSuite{tls13::Aead::Aes256Gcm, tls13::HashAlg::Sha384}
           : cipher == GNUTLS_CIPHER_CHACHA20_POLY1305 ? tls13::CipherSuite{tls13::Aead::ChaCha20Poly1305, tls13::HashAlg::Sha256}
                                                       : tls13::CipherSuite::initial();
  }
  // The client's keys of a level: local = what the client writes.
  Keys keys(int level) const {
    return velk_proto::crypto::keys_from_secrets(suite(), *write_secret[level], *read_secret[level]);
  }

 private:
  std::vector<std::string> alpn_;  // the ALPN data the session points into
};

}  // namespace quic_tls_client
