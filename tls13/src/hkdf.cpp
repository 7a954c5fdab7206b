/*
 * Derives TLS 1.3 keys with nettle's HKDF. An expander keys one HMAC context from the secret, and
 * each expansion builds its HkdfLabel on the stack and runs over that context; the free function
 * does this for a single label with a temporary expander. The hash chosen at construction decides
 * which union member is live, so keying and expanding must branch on it alike.
 */
#include "tls13/hkdf.hpp"

#include <cstring>

#include <gnutls/gnutls.h>
#include <nettle/hkdf.h>

#include "common/fatal.hpp"

namespace tls13 {

LabelExpander::LabelExpander(HashAlg hash, std::span<const uint8_t> secret) : hash_(hash) {
  if (hash_ == HashAlg::Sha256) hmac_sha256_set_key(&ctx_.sha256, secret.size(), secret.data());
  else hmac_sha384_set_key(&ctx_.sha384, secret.size(), secret.data());
}

LabelExpander::~LabelExpander() { gnutls_memset(&ctx_, 0, sizeof ctx_); }

void LabelExpander::expand(std::string_view label, std::span<uint8_t> out) {
  // HkdfLabel: u16 length, u8 len + "tls13 " + label, u8 0 (empty context).
  uint8_t info[2 + 1 + 6 + 255 + 1];
  std::size_t full = 6 + label.size();
  // Both sizes must fit their length fields, one byte for the prefixed label and two for the
  // output; the label bound also keeps the copies inside `info`.
  if (full > 255 || out.size() > 0xffff) common::fatal("HKDF label too long");
  std::size_t n = 0;
  info[n++] = static_cast<uint8_t>(out.size() >> 8);
  info[n++] = static_cast<uint8_t>(out.size());
  info[n++] = static_cast<uint8_t>(full);
  std::memcpy(info + n, "tls13 ", 6);
  n += 6;
  std::memcpy(info + n, label.data(), label.size());
  n += label.size();
  // For "key" and 16 output bytes, `info` is now 00 10 09, "tls13 key", 00, so n is 13.
  info[n++] = 0;
  if (hash_ == HashAlg::Sha256) {
    hkdf_expand(&ctx_.sha256, reinterpret_cast<nettle_hash_update_func*>(hmac_sha256_update),
                reinterpret_cast<nettle_hash_digest_func*>(hmac_sha256_digest), SHA256_DIGEST_SIZE, n, info,
                out.size(), out.data());
  } else {
    hkdf_expand(&ctx_.sha384, reinterpret_cast<nettle_hash_update_func*>(hmac_sha384_update),
                reinterpret_cast<nettle_hash_digest_func*>(hmac_sha384_digest), SHA384_DIGEST_SIZE, n, info,
                out.size(), out.data());
  }
}

void hkdf_expand_label(HashAlg hash, std::span<const uint8_t> secret, std::string_view label, std::span<uint8_t> out) {
  LabelExpander(hash, secret).expand(label, out);
}

void hkdf_sha256_extract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm, std::span<uint8_t, 32> prk) {
  static constexpr uint8_t kZeros[SHA256_DIGEST_SIZE] = {};
  if (salt.empty()) salt = kZeros;
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, salt.size(), salt.data());
  hkdf_extract(&ctx, reinterpret_cast<nettle_hash_update_func*>(hmac_sha256_update),
               reinterpret_cast<nettle_hash_digest_func*>(hmac_sha256_digest), SHA256_DIGEST_SIZE, ikm.size(),
               ikm.data(), prk.data());
  gnutls_memset(&ctx, 0, sizeof ctx);
}

}  // namespace tls13
