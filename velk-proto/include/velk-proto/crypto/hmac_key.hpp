#pragma once
// HMAC-SHA256 keys: the endpoint's stateless-reset key and the HKDF-based token key.
#include <array>
#include <memory>
#include <span>

#include "velk-proto/crypto/keys.hpp"

namespace velk_proto::crypto {

class HmacSha256Key final : public HmacKey {
 public:
  explicit HmacSha256Key(std::span<const uint8_t, 64> key);
  ~HmacSha256Key() override;
  // A key over 64 bytes from the system's random source.
  static std::shared_ptr<HmacSha256Key> random();

  void sign(std::span<const uint8_t> data, std::span<uint8_t> signature_out) const override;
  std::size_t signature_len() const override { return 32; }
  bool verify(std::span<const uint8_t> data, std::span<const uint8_t> signature) const override;

 private:
  std::array<uint8_t, 64> key_;
};

// The address-validation token key: an HKDF-SHA256 pseudo-random key. Each token's 16-byte nonce
// expands it into its own AES-256-GCM key, used with a zero nonce for that one token.
class HkdfTokenKey final : public HandshakeTokenKey {
 public:
  // HKDF-Extract with an empty salt over `ikm`.
  explicit HkdfTokenKey(std::span<const uint8_t> ikm);
  ~HkdfTokenKey() override;
  // Over 64 bytes from the system's random source.
  static std::shared_ptr<HkdfTokenKey> random();

  std::expected<void, CryptoError> seal(std::span<const uint8_t, 16> nonce, std::span<uint8_t> data,
                                        std::span<uint8_t, 16> tag) const override;
  std::optional<std::span<uint8_t>> open(std::span<const uint8_t, 16> nonce, std::span<uint8_t> data) const override;

 private:
  // The per-token AEAD key: HKDF-Expand(prk, info = nonce, 32).
  void aead_key_from_hkdf(std::span<const uint8_t, 16> nonce, uint8_t out[32]) const;
  std::array<uint8_t, 32> prk_;
};

}  // namespace velk_proto::crypto
