/*
 * Supplies two keyed objects: one signs and checks data with HMAC-SHA256, the other seals and
 * opens short tokens in place with AES-256-GCM. The token key holds only an HKDF pseudorandom key;
 * seal and open each expand it with the caller's 16-byte nonce into a cipher key used for that one
 * call. Both must therefore get the same nonce for a token to open. Key material on the stack is
 * wiped as soon as it has been used, and the members are wiped on destruction.
 */
#include "velk-proto/crypto/hmac_key.hpp"

#include <cstring>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <nettle/hkdf.h>
#include <nettle/hmac.h>

#include "common/fatal.hpp"
#include "tls13/hkdf.hpp"
#include "velk-proto/crypto/key_schedule.hpp"

namespace velk_proto::crypto {
namespace {

void random_key_bytes(std::span<uint8_t> out) {
  if (gnutls_rnd(GNUTLS_RND_KEY, out.data(), out.size()) < 0) common::fatal("the system random generator failed");
}

constexpr std::size_t kHmacTagLen = 16;
// The GCM nonce can stay constant because each token nonce yields its own cipher key. This holds
// only while a token nonce is not used twice under one HkdfTokenKey: a repeat would bring back
// both key and GCM nonce.
constexpr uint8_t kZeroNonce[12] = {};

}  // namespace

HmacSha256Key::HmacSha256Key(std::span<const uint8_t, 64> key) { std::memcpy(key_.data(), key.data(), 64); }
HmacSha256Key::~HmacSha256Key() { gnutls_memset(key_.data(), 0, key_.size()); }

std::shared_ptr<HmacSha256Key> HmacSha256Key::random() {
  std::array<uint8_t, 64> k;
  random_key_bytes(k);
  auto key = std::make_shared<HmacSha256Key>(k);
  gnutls_memset(k.data(), 0, k.size());
  return key;
}

void HmacSha256Key::sign(std::span<const uint8_t> data, std::span<uint8_t> signature_out) const {
  if (signature_out.size() != 32) common::fatal("signature buffer length mismatch");
  if (gnutls_hmac_fast(GNUTLS_MAC_SHA256, key_.data(), key_.size(), data.data(), data.size(), signature_out.data()) < 0)
    common::fatal("HMAC-SHA256 failed");
}

bool HmacSha256Key::verify(std::span<const uint8_t> data, std::span<const uint8_t> signature) const {
  // Tested first because the length comes from the input and must give a plain false, whereas sign
  // treats a wrong buffer length as fatal.
  if (signature.size() != 32) return false;
  uint8_t tag[32];
  sign(data, tag);
  return tls13::constant_time_eq(tag, signature);
}

// The token key's HKDF with nettle (a handshake seals a token; GnuTLS's HKDF costs several times
// as much for these short inputs).
HkdfTokenKey::HkdfTokenKey(std::span<const uint8_t> ikm) { tls13::hkdf_sha256_extract({}, ikm, prk_); }

HkdfTokenKey::~HkdfTokenKey() { gnutls_memset(prk_.data(), 0, prk_.size()); }

std::shared_ptr<HkdfTokenKey> HkdfTokenKey::random() {
  std::array<uint8_t, 64> ikm;
  random_key_bytes(ikm);
  auto key = std::make_shared<HkdfTokenKey>(ikm);
  gnutls_memset(ikm.data(), 0, ikm.size());
  return key;
}

// The token nonce goes in as the HKDF info, so the same nonce gives the same key again. The output
// is 32 bytes, one SHA-256 block and exactly an AES-256 key.
void HkdfTokenKey::aead_key_from_hkdf(std::span<const uint8_t, 16> nonce, uint8_t out[32]) const {
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, prk_.size(), prk_.data());
  hkdf_expand(&ctx, reinterpret_cast<nettle_hash_update_func*>(hmac_sha256_update),
              reinterpret_cast<nettle_hash_digest_func*>(hmac_sha256_digest), SHA256_DIGEST_SIZE, nonce.size(),
              nonce.data(), 32, out);
  gnutls_memset(&ctx, 0, sizeof ctx);
}

std::expected<void, CryptoError> HkdfTokenKey::seal(std::span<const uint8_t, 16> nonce, std::span<uint8_t> data,
                                                    std::span<uint8_t, 16> tag) const {
  uint8_t key[32];
  aead_key_from_hkdf(nonce, key);
  gnutls_datum_t k{key, sizeof key};
  gnutls_aead_cipher_hd_t hd;
  int rc = gnutls_aead_cipher_init(&hd, GNUTLS_CIPHER_AES_256_GCM, &k);
  // Wiped before the result is looked at, so that the failure return leaves no key behind either.
  gnutls_memset(key, 0, sizeof key);
  if (rc < 0) return std::unexpected(CryptoError{});
  giovec_t pt{data.data(), data.size()};
  std::size_t tag_len = kHmacTagLen;
  // Encrypts over the plaintext and writes the tag apart from it. Empty data passes no buffers at
  // all, and the tag is still made.
  rc = gnutls_aead_cipher_encryptv2(hd, kZeroNonce, sizeof kZeroNonce, nullptr, 0, &pt, data.empty() ? 0 : 1,
                                    tag.data(), &tag_len);
  gnutls_aead_cipher_deinit(hd);
  if (rc < 0) return std::unexpected(CryptoError{});
  return {};
}

// Expects the ciphertext with its 16-byte tag right behind it: 50 bytes hold 34 of ciphertext, and
// exactly 16 open to an empty span. The result points into the caller's buffer, so it lives only
// as long as that does.
std::optional<std::span<uint8_t>> HkdfTokenKey::open(std::span<const uint8_t, 16> nonce, std::span<uint8_t> data) const {
  if (data.size() < kHmacTagLen) return std::nullopt;
  uint8_t key[32];
  aead_key_from_hkdf(nonce, key);
  gnutls_datum_t k{key, sizeof key};
  gnutls_aead_cipher_hd_t hd;
  int rc = gnutls_aead_cipher_init(&hd, GNUTLS_CIPHER_AES_256_GCM, &k);
  gnutls_memset(key, 0, sizeof key);
  if (rc < 0) return std::nullopt;
  std::size_t ct_len = data.size() - kHmacTagLen;
  giovec_t ct{data.data(), ct_len};
  rc = gnutls_aead_cipher_decryptv2(hd, kZeroNonce, sizeof kZeroNonce, nullptr, 0, &ct, ct_len ? 1 : 0,
                                    data.data() + ct_len, kHmacTagLen);
  gnutls_aead_cipher_deinit(hd);
  if (rc < 0) {
    // Decryption works in place, so a failed check may leave unauthenticated plaintext; the whole
    // buffer is cleared, and the caller cannot try it again with another key.
    gnutls_memset(data.data(), 0, data.size());
    return std::nullopt;
  }
  return data.first(ct_len);
}

}  // namespace velk_proto::crypto
