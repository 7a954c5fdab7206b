#pragma once
// The AEAD key and IV of one direction, over a GnuTLS cipher handle that an idle connection gives
// back. The nonce is IV xor (prefix (32) | sequence (64)), big-endian, right-aligned in 12 bytes:
// TLS records use prefix 0 and the record number, QUIC packets a path id and the packet number.
// Sealing and opening allocate nothing once the handle is set up.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "tls13/suite.hpp"

struct api_aead_cipher_hd_st;

namespace tls13 {

// A record or packet that did not open: forged, damaged or under another key.
struct OpenError {
  bool operator==(const OpenError&) const = default;
};

class AeadKey {
 public:
  static constexpr std::size_t kTagLen = 16;

  // `key` is suite.key_len() bytes for the AEAD.
  AeadKey(Aead aead, std::span<const uint8_t> key, std::span<const uint8_t, 12> iv);
  ~AeadKey();
  AeadKey(const AeadKey&) = delete;
  AeadKey& operator=(const AeadKey&) = delete;

  // Seals buf[header_len, size - kTagLen) in place with buf[0, header_len) as associated data and
  // writes the tag into the last kTagLen bytes of `buf`.
  void seal(uint32_t prefix, uint64_t sequence, std::span<uint8_t> buf, std::size_t header_len) const;
  // Opens `payload` (ciphertext and tag) in place; returns the plaintext length.
  std::expected<std::size_t, OpenError> open(uint32_t prefix, uint64_t sequence, std::span<const uint8_t> header,
                                             std::span<uint8_t> payload) const;

  // Packets or records that may be sealed under one key: the AEAD limits of RFC 9001 6.6 (for
  // AES-GCM below TLS's own 2^24.5 full-size records); ChaCha20-Poly1305's confidentiality limit
  // is larger than any connection reaches.
  uint64_t confidentiality_limit() const {
    return aead_ == Aead::ChaCha20Poly1305 ? UINT64_MAX : (uint64_t{1} << 23);
  }
  // Failed openings tolerated under one key.
  uint64_t integrity_limit() const {
    return aead_ == Aead::ChaCha20Poly1305 ? (uint64_t{1} << 36) : (uint64_t{1} << 52);
  }
  // Gives back the cipher state (the expanded key schedule and hash tables, about 730 bytes); the
  // next use sets it up again.
  void release_idle();

 private:
  api_aead_cipher_hd_st* handle() const {
    if (hd_) [[likely]]
      return hd_;
    return open_handle();
  }
  [[gnu::noinline, gnu::cold]] api_aead_cipher_hd_st* open_handle() const;
  void make_nonce(uint32_t prefix, uint64_t sequence, uint8_t out[12]) const;

  // Set up on first use after a release; one connection uses a key at a time.
  mutable api_aead_cipher_hd_st* hd_ = nullptr;
  std::array<uint8_t, 32> key_{};
  std::array<uint8_t, 12> iv_{};
  uint8_t key_len_ = 0;
  Aead aead_;
};

}  // namespace tls13
