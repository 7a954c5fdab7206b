#pragma once
// The client's TLS credentials: which raw public key it presents, if any.
#include <gnutls/gnutls.h>

#include <expected>
#include <string>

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

// Certificate credentials holding the chosen key as a raw public key.
class Credentials {
 public:
  static std::expected<Credentials, std::string> make(const KeyChoice& key);
  Credentials() = default;
  Credentials(Credentials&& o) noexcept : cred_(o.cred_) { o.cred_ = nullptr; }
  Credentials& operator=(Credentials&& o) noexcept {
    std::swap(cred_, o.cred_);
    return *this;
  }
  ~Credentials();
  gnutls_certificate_credentials_t get() const { return cred_; }

 private:
  gnutls_certificate_credentials_t cred_ = nullptr;
};

}  // namespace quic_test_peer
