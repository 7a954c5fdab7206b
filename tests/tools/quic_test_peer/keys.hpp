#pragma once
// The client's TLS credentials: which raw public key it presents, if any.
#include <gnutls/gnutls.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quic_test_peer {

struct KeyChoice {
  enum class Kind {
    GeneratedEd25519,  // a fresh Ed25519 key
    File,              // a PEM private key (Ed25519, or any other type for negative tests)
    None,              // no client key at all
    GeneratedEcdsa,    // a fresh ECDSA P-256 key: a raw key the server must refuse
  };
  Kind kind = Kind::GeneratedEd25519;
  std::string path;
};

using PublicKey = std::array<uint8_t, 32>;

// Certificate credentials holding the chosen key as a raw public key.
class Credentials {
 public:
  static std::expected<Credentials, std::string> make(const KeyChoice& key);
  Credentials() = default;
  Credentials(Credentials&& o) noexcept : cred_(o.cred_), ed25519_(o.ed25519_) { o.cred_ = nullptr; }
  Credentials& operator=(Credentials&& o) noexcept {
    std::swap(cred_, o.cred_);
    std::swap(ed25519_, o.ed25519_);
    return *this;
  }
  ~Credentials();
  gnutls_certificate_credentials_t get() const { return cred_; }
  // The presented key's 32 bytes when it is an Ed25519 key: who the server takes us for.
  const std::optional<PublicKey>& ed25519_key() const { return ed25519_; }

 private:
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::optional<PublicKey> ed25519_;
};

// The Ed25519 public key of a PEM private key file.
std::expected<PublicKey, std::string> ed25519_public_key(const std::string& path);
std::string to_hex(const PublicKey& key);
// 64 hexadecimal digits.
std::optional<PublicKey> parse_hex_key(std::string_view hex);

}  // namespace quic_test_peer
