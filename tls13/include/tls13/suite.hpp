#pragma once
// A TLS 1.3 cipher suite in the terms the key derivations need, and the traffic secrets they start
// from. Shared by the QUIC packet protection and the TLS-over-TCP record layer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tls13 {

enum class Aead : uint8_t { Aes128Gcm, Aes256Gcm, ChaCha20Poly1305 };
enum class HashAlg : uint8_t { Sha256, Sha384 };

struct CipherSuite {
  Aead aead = Aead::Aes128Gcm;
  HashAlg hash = HashAlg::Sha256;

  // TLS_AES_128_GCM_SHA256: the suite of QUIC's Initial packets.
  static constexpr CipherSuite initial() { return {Aead::Aes128Gcm, HashAlg::Sha256}; }
  constexpr std::size_t key_len() const { return aead == Aead::Aes128Gcm ? 16 : 32; }
  constexpr std::size_t hash_len() const { return hash == HashAlg::Sha256 ? 32 : 48; }
  static constexpr std::size_t iv_len() { return 12; }
  bool operator==(const CipherSuite&) const = default;
};

// A TLS traffic secret (32 or 48 bytes); wiped when destroyed or replaced.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::span<const uint8_t> bytes);
  Secret(const Secret& o) : Secret(o.span()) {}
  Secret& operator=(const Secret& o);
  ~Secret();

  std::span<const uint8_t> span() const { return {bytes_.data(), len_}; }
  std::size_t size() const { return len_; }
  bool operator==(const Secret& o) const;

 private:
  std::array<uint8_t, 48> bytes_{};
  uint8_t len_ = 0;  // at most 48: a byte, so that a session keeping two secrets holds no padding
};

// Constant-time equality of two byte strings of the same length.
bool constant_time_eq(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace tls13
