#pragma once
// The QUIC crypto binding over GnuTLS: the shared TLS server configuration, the server's crypto
// factory, and the peer-key check for clients that authenticate with an Ed25519 raw public key.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gnutls/gnutls.h>

#include "velk-proto/crypto/key_schedule.hpp"
#include "velk-proto/crypto/session.hpp"

namespace velk_proto::crypto {

// TLS 1.3 only; AES-128-GCM first (fastest here, and the suite of Initial packets), no CCM;
// X25519 first of the key exchange groups (the default puts P-256 first, whose key pair and
// shared secret cost a server some 40 % more with nettle, and a client sending only an X25519
// share would get a HelloRetryRequest; one sending only P-256 while listing X25519 now does),
// the other default groups after it; clients authenticate with a raw public key, the server with
// X.509; no middlebox compatibility records, which QUIC does not carry; our order of suites and
// groups wins over the client's.
inline constexpr std::string_view kQuicPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:+GROUP-X448:"
    "+GROUP-FFDHE2048:+GROUP-FFDHE3072:+GROUP-FFDHE4096:+GROUP-FFDHE6144:+GROUP-FFDHE8192:"
    "-CTYPE-CLI-ALL:+CTYPE-CLI-RAWPK:-CTYPE-SRV-ALL:+CTYPE-SRV-X509:%DISABLE_TLS13_COMPAT_MODE:%SERVER_PRECEDENCE";

// The SubjectPublicKeyInfo prefix of an Ed25519 key; the 32 key bytes follow.
inline constexpr std::array<uint8_t, 12> kEd25519SpkiPrefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                               0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
// Exactly a 44-byte Ed25519 SubjectPublicKeyInfo. Any other key type is refused: a crafted key of
// another type could end in another peer's 32 bytes.
bool is_ed25519_spki(std::span<const uint8_t> der);
// GnuTLS verify hook for server sessions: accepts only a client raw public key that is an Ed25519
// SubjectPublicKeyInfo (GnuTLS itself checks the CertificateVerify signature with it).
int verify_ed25519_raw_public_key(gnutls_session_t session);
// A key-log hook that writes nothing: GnuTLS otherwise appends every traffic secret to the file
// named by SSLKEYLOGFILE.
int no_key_log(gnutls_session_t session, const char* label, const gnutls_datum_t* secret);

// The TLS library's server configuration shared by every session built from it: credentials,
// priority cache and ALPN list. Sessions hold it, so a reload never frees one still in use.
class TlsServerConfig {
 public:
  // Takes ownership of `credentials` (the server's certificate chain and key).
  static std::expected<std::shared_ptr<TlsServerConfig>, std::string> create(gnutls_certificate_credentials_t credentials,
                                                                             std::vector<std::string> alpn,
                                                                             std::string_view priority = kQuicPriority);
  ~TlsServerConfig();
  TlsServerConfig(const TlsServerConfig&) = delete;
  TlsServerConfig& operator=(const TlsServerConfig&) = delete;

  gnutls_certificate_credentials_t credentials() const { return credentials_; }
  gnutls_priority_t priority() const { return priority_; }
  const std::vector<std::string>& alpn() const { return alpn_; }
  // Whether the priority offers TLS_AES_128_GCM_SHA256, the suite of Initial packets.
  bool offers_initial_suite() const;

 private:
  TlsServerConfig(gnutls_certificate_credentials_t c, gnutls_priority_t p, std::vector<std::string> alpn)
      : credentials_(c), priority_(p), alpn_(std::move(alpn)) {}
  gnutls_certificate_credentials_t credentials_;
  gnutls_priority_t priority_;
  std::vector<std::string> alpn_;
};

class TlsServerCryptoConfig final : public CryptoServerConfig {
 public:
  static std::expected<std::shared_ptr<TlsServerCryptoConfig>, NoInitialCipherSuite> create(
      std::shared_ptr<const TlsServerConfig> tls);

  std::optional<Keys> initial_keys(uint32_t version, const ConnectionId& dst_cid) const override;
  std::array<uint8_t, 16> retry_tag(uint32_t version, const ConnectionId& orig_dst_cid,
                                    std::span<const uint8_t> packet) const override;
  std::unique_ptr<CryptoSession> start_session(uint32_t version, const TransportParameters& params) const override;

  const std::shared_ptr<const TlsServerConfig>& tls() const { return tls_; }

 private:
  explicit TlsServerCryptoConfig(std::shared_ptr<const TlsServerConfig> tls) : tls_(std::move(tls)) {}
  std::shared_ptr<const TlsServerConfig> tls_;
};

// The transport-parameters extension type of a version family: 0x39, or 0xffa5 for the drafts.
constexpr unsigned transport_parameters_extension(VersionFamily f) { return f == VersionFamily::V1 ? 0x39 : 0xffa5; }

}  // namespace velk_proto::crypto
