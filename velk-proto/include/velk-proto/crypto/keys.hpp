#pragma once
// The key interfaces the protocol core sees: packet and header protection of one direction at one
// level, the endpoint's reset key and the address-validation token key. The core never touches a
// cipher directly.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/bytes.hpp"
#include "velk-proto/error.hpp"
#include "velk-proto/path_id.hpp"

namespace velk_proto::crypto {

enum class EncryptionLevel : uint8_t { Initial, ZeroRtt, Handshake, OneRtt };

// The crypto glue's error values live with the other error types.
using velk_proto::CryptoError;
using velk_proto::ExportKeyingMaterialError;
using velk_proto::NoInitialCipherSuite;
using velk_proto::UnsupportedVersion;

// Removes or applies header protection in place. `packet` holds the whole packet from its first
// byte; the sample starts 4 bytes after `pn_offset`. The caller checks the length first.
class HeaderKey {
 public:
  virtual ~HeaderKey() = default;
  virtual void decrypt(std::size_t pn_offset, std::span<uint8_t> packet) const = 0;
  virtual void encrypt(std::size_t pn_offset, std::span<uint8_t> packet) const = 0;
  virtual std::size_t sample_size() const = 0;
  // Gives back the expanded key schedule of a connection gone quiet; the next use expands it again.
  virtual void release_idle() {}
};

// Payload protection of one direction. The nonce is IV xor (path id (32) | 0b00 | packet number (62)),
// which for path 0 is the single-path nonce. A key is used by one connection at a time.
class PacketKey {
 public:
  virtual ~PacketKey() = default;
  // Seals buf[header_len, size - tag_len) in place with buf[0, header_len) as associated data and
  // writes the tag into the last tag_len() bytes of `buf`.
  virtual void encrypt(PathId path_id, uint64_t packet, std::span<uint8_t> buf, std::size_t header_len) const = 0;
  // Opens `payload` (ciphertext and tag) in place; returns the plaintext length.
  virtual std::expected<std::size_t, CryptoError> decrypt(PathId path_id, uint64_t packet,
                                                         std::span<const uint8_t> header,
                                                         std::span<uint8_t> payload) const = 0;
  virtual std::size_t tag_len() const = 0;
  // Packets that may be sealed with this key.
  virtual uint64_t confidentiality_limit() const = 0;
  // Failed openings tolerated with this key.
  virtual uint64_t integrity_limit() const = 0;
  // Gives back the cipher state of a connection gone quiet; the next use sets it up again.
  virtual void release_idle() {}

  // Opens in place and shortens `payload` to the plaintext.
  std::expected<void, CryptoError> decrypt(PathId path_id, uint64_t packet, std::span<const uint8_t> header,
                                           common::BytesMut& payload) const {
    auto n = decrypt(path_id, packet, header, payload.span());
    if (!n) return std::unexpected(n.error());
    payload.truncate(*n);
    return {};
  }
};

template <typename K>
struct KeyPair {
  K local;   // protects what this endpoint sends
  K remote;  // opens what it receives
};

struct Keys {
  KeyPair<std::unique_ptr<HeaderKey>> header;
  KeyPair<std::unique_ptr<PacketKey>> packet;
};

// The endpoint's stateless-reset key.
class HmacKey {
 public:
  virtual ~HmacKey() = default;
  // `signature_out` must be exactly signature_len() bytes.
  virtual void sign(std::span<const uint8_t> data, std::span<uint8_t> signature_out) const = 0;
  virtual std::size_t signature_len() const = 0;
  virtual bool verify(std::span<const uint8_t> data, std::span<const uint8_t> signature) const = 0;
};

// The key that seals address-validation tokens; each token's nonce selects its own AEAD key.
class HandshakeTokenKey {
 public:
  virtual ~HandshakeTokenKey() = default;
  // Seals `data` in place and writes the tag to `tag`: a token is sealed where it is sent.
  virtual std::expected<void, CryptoError> seal(std::span<const uint8_t, 16> nonce, std::span<uint8_t> data,
                                                std::span<uint8_t, 16> tag) const = 0;
  // Verifies and decrypts in place; the plaintext part of `data` on success. On failure the
  // buffer is wiped.
  virtual std::optional<std::span<uint8_t>> open(std::span<const uint8_t, 16> nonce, std::span<uint8_t> data) const = 0;
};

}  // namespace velk_proto::crypto

template <>
struct fmt::formatter<velk_proto::crypto::EncryptionLevel> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(velk_proto::crypto::EncryptionLevel l, Ctx& ctx) const {
    using L = velk_proto::crypto::EncryptionLevel;
    std::string_view s = l == L::Initial ? "Initial" : l == L::ZeroRtt ? "ZeroRtt" : l == L::Handshake ? "Handshake" : "OneRtt";
    return fmt::formatter<std::string_view>::format(s, ctx);
  }
};
