#pragma once
// The QUIC key schedule over GnuTLS's HKDF: Initial secrets per version family, packet and
// header-protection keys from a traffic secret, the "quic ku" key update and the Retry tag.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "velk-proto/crypto/keys.hpp"

namespace velk_proto::crypto {

enum class Aead : uint8_t { Aes128Gcm, Aes256Gcm, ChaCha20Poly1305 };
enum class HashAlg : uint8_t { Sha256, Sha384 };

struct CipherSuite {
  Aead aead = Aead::Aes128Gcm;
  HashAlg hash = HashAlg::Sha256;

  // TLS_AES_128_GCM_SHA256: the suite of Initial packets.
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

// Key-derivation constants: v1 (1, 0xff000021, 0xff000022) or draft 29 (0xff00001d..0xff000020).
enum class VersionFamily : uint8_t { V1, Draft29 };
std::optional<VersionFamily> version_family(uint32_t version);

// HKDF-Expand-Label of TLS 1.3 with an empty context. Fills `out`.
void hkdf_expand_label(HashAlg hash, std::span<const uint8_t> secret, std::string_view label, std::span<uint8_t> out);

// HKDF-Extract with SHA-256 (an empty salt stands for 32 zero bytes) into `prk`.
void hkdf_sha256_extract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm, std::span<uint8_t, 32> prk);

struct InitialSecrets {
  Secret client;
  Secret server;
};
// The client and server Initial secrets from the client's first destination CID.
InitialSecrets initial_secrets(VersionFamily family, std::span<const uint8_t> dcid);

// The Initial keys for one side (`server_side`: local = server). `dcid` is at most 20 bytes.
Keys initial_keys(VersionFamily family, std::span<const uint8_t> dcid, bool server_side);

// The next key phase's secret: HKDF-Expand-Label(secret, "quic ku").
Secret next_secret(HashAlg hash, const Secret& secret);

std::unique_ptr<PacketKey> make_packet_key(Aead aead, std::span<const uint8_t> key, std::span<const uint8_t, 12> iv);
std::unique_ptr<HeaderKey> make_header_key(Aead aead, std::span<const uint8_t> hp_key);
// "quic key"/"quic iv" and "quic hp" of a traffic secret.
std::unique_ptr<PacketKey> packet_key_from_secret(CipherSuite suite, const Secret& secret);
std::unique_ptr<HeaderKey> header_key_from_secret(CipherSuite suite, const Secret& secret);
// Both directions: `local` from the write secret, `remote` from the read secret.
Keys keys_from_secrets(CipherSuite suite, const Secret& write, const Secret& read);

// The Retry integrity tag over (odcid length, odcid, Retry packet without its tag).
std::array<uint8_t, 16> retry_tag(VersionFamily family, std::span<const uint8_t> orig_dst_cid,
                                  std::span<const uint8_t> packet);
// `header` is the Retry header, `payload` the token followed by the 16-byte tag.
bool is_valid_retry(VersionFamily family, std::span<const uint8_t> orig_dst_cid, std::span<const uint8_t> header,
                    std::span<const uint8_t> payload);

// Constant-time equality of two byte strings of the same length.
bool constant_time_eq(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace velk_proto::crypto
