#pragma once
// HKDF of TLS 1.3 over nettle's HMAC: HKDF-Expand-Label with an empty context and HKDF-Extract
// with SHA-256. GnuTLS's own HKDF sets up and wipes a large context per call, several times the
// cost of the hashing for these short inputs, and a handshake derives a dozen keys this way.
#include <cstdint>
#include <span>
#include <string_view>

#include <nettle/hmac.h>

#include "tls13/suite.hpp"

namespace tls13 {

// HKDF-Expand-Label under one secret for several labels: the HMAC key (two hash blocks) is set
// once, and nettle's digest leaves the context keyed for the next label. Wipes the keyed context
// when destroyed.
class LabelExpander {
 public:
  LabelExpander(HashAlg hash, std::span<const uint8_t> secret);
  ~LabelExpander();
  LabelExpander(const LabelExpander&) = delete;
  LabelExpander& operator=(const LabelExpander&) = delete;

  // Fills `out` (at most 65535 bytes); `label` is at most 249 bytes.
  void expand(std::string_view label, std::span<uint8_t> out);

 private:
  HashAlg hash_;
  union Ctx {
    hmac_sha256_ctx sha256;
    hmac_sha384_ctx sha384;
  } ctx_;
};

// HKDF-Expand-Label with an empty context. Fills `out`.
void hkdf_expand_label(HashAlg hash, std::span<const uint8_t> secret, std::string_view label, std::span<uint8_t> out);

// HKDF-Extract with SHA-256 (an empty salt stands for 32 zero bytes) into `prk`.
void hkdf_sha256_extract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm, std::span<uint8_t, 32> prk);

}  // namespace tls13
