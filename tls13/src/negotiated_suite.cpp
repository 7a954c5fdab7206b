/*
 * Translates the cipher and the PRF hash that GnuTLS reports for a session through two independent
 * switches; an unlisted value in either gives nullopt, so a half-filled suite is not returned.
 */
#include "tls13/negotiated_suite.hpp"

namespace tls13 {

std::optional<CipherSuite> negotiated_suite(gnutls_session_t session) {
  CipherSuite suite;
  switch (gnutls_cipher_get(session)) {
    case GNUTLS_CIPHER_AES_128_GCM: suite.aead = Aead::Aes128Gcm; break;
    case GNUTLS_CIPHER_AES_256_GCM: suite.aead = Aead::Aes256Gcm; break;
    case GNUTLS_CIPHER_CHACHA20_POLY1305: suite.aead = Aead::ChaCha20Poly1305; break;
    default: return std::nullopt;
  }
  switch (gnutls_prf_hash_get(session)) {
    case GNUTLS_DIG_SHA256: suite.hash = HashAlg::Sha256; break;
    case GNUTLS_DIG_SHA384: suite.hash = HashAlg::Sha384; break;
    default: return std::nullopt;
  }
  return suite;
}

}  // namespace tls13
