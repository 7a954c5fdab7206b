#pragma once
// The TLS server configuration: the server's certificate chain and key, TLS 1.3 only, client
// authentication by an Ed25519 raw public key (mandatory), and the ALPN list. Immutable once
// built and shared by every session made from it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/io_error.hpp"
#include "orvanta-p2p-proto/pub_key.hpp"

struct gnutls_certificate_credentials_st;
struct gnutls_priority_st;
struct gnutls_session_int;

namespace orvanta_p2p::tls {

using orvanta_p2p_proto::PubKey;

class TlsServerConfig {
 public:
  TlsServerConfig(gnutls_certificate_credentials_st* credentials, gnutls_priority_st* priority,
                  std::vector<std::string> alpn);
  ~TlsServerConfig();
  TlsServerConfig(const TlsServerConfig&) = delete;
  TlsServerConfig& operator=(const TlsServerConfig&) = delete;

  const std::vector<std::string>& alpn() const { return alpn_; }
  // Sets up a fresh server session: priorities, credentials, mandatory client key, ALPN, and a
  // key-log function that writes nothing (the library would otherwise honour SSLKEYLOGFILE).
  // Returns 0 or the library's error code.
  int configure_session(gnutls_session_int* session) const;

 private:
  gnutls_certificate_credentials_st* credentials_;
  gnutls_priority_st* priority_;
  std::vector<std::string> alpn_;
};

using SharedTlsServerConfig = std::shared_ptr<const TlsServerConfig>;

// The server's certificate chain and key as the TLS library holds them, with the client-key
// check installed; owned until released to a configuration.
struct ServerCredentials {
  gnutls_certificate_credentials_st* cred = nullptr;
  ServerCredentials() = default;
  ServerCredentials(ServerCredentials&& o) noexcept : cred(std::exchange(o.cred, nullptr)) {}
  ServerCredentials& operator=(ServerCredentials&&) = delete;
  ~ServerCredentials();
  gnutls_certificate_credentials_st* release() { return std::exchange(cred, nullptr); }
};

// Reads the key (first) and the certificate chain, by the extension rule below.
std::expected<ServerCredentials, common::IoError> load_server_credentials(std::string_view cert_path,
                                                                         std::string_view key_path);

// Reads the key (first) and the certificate chain. Files whose extension is "der" (any case)
// are DER, everything else PEM.
std::expected<SharedTlsServerConfig, common::IoError> build_tls_server_config(std::string_view cert_path,
                                                                             std::string_view key_path,
                                                                             std::vector<std::string> alpn);

// The earliest end of validity ("not after") among the certificates of the chain file: clients
// refuse the chain from then on, whichever certificate of it expired.
std::expected<std::chrono::system_clock::time_point, common::IoError> certificate_chain_not_after(
    std::string_view cert_path);

// The extension rule: the part of the final path component after its last dot, a leading dot
// not counting, equal to "der" in any letter case.
bool is_der_path(std::string_view path);

// The flags every server session is created with (TLS over TCP and QUIC alike).
unsigned server_session_flags();

// A client key is accepted only as this exact encoding: the SubjectPublicKeyInfo of an Ed25519
// key. Any other key type is refused, since a crafted RSA or ECDSA key could end in another
// peer's 32 bytes.
inline constexpr uint8_t kEd25519SpkiPrefix[12] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                   0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
bool is_ed25519_spki(std::span<const uint8_t> spki);

// The connection's key from the peer's certificate list: the last 32 bytes of the first entry
// when there is one of at least 32 bytes.
std::optional<PubKey> peer_key_from_certificates(std::span<const std::vector<uint8_t>> certificates);

}  // namespace orvanta_p2p::tls
