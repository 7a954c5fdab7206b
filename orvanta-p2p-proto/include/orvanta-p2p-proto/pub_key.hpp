#pragma once
// A peer's identity: its 32-byte Ed25519 public key. Shown everywhere (logs, status report,
// metric labels) as 64 lowercase hex digits, with no prefix or wrapper.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <fmt/format.h>

#include "common/hash.hpp"

namespace orvanta_p2p_proto {

// Two lowercase hex digits per byte, high nibble first.
std::string hex_encode(std::span<const uint8_t> bytes);
// Writes the hex digits of `bytes` to `out` (2 * bytes.size() chars); no allocation.
void hex_encode_to(std::span<const uint8_t> bytes, char* out);

struct PubKey {
  static constexpr std::size_t LEN = 32;
  std::array<uint8_t, LEN> bytes{};

  // Exactly 32 bytes, else none.
  static std::optional<PubKey> from_slice(std::span<const uint8_t> s);

  std::string to_string() const { return hex_encode(bytes); }
  auto operator<=>(const PubKey&) const = default;
};

// For maps keyed by peer keys: keyed per process, so that peers cannot plan collisions.
struct PubKeyHash {
  std::size_t operator()(const PubKey& k) const noexcept { return common::process_hash(k.bytes.data(), k.bytes.size()); }
};

}  // namespace orvanta_p2p_proto

template <>
struct fmt::formatter<orvanta_p2p_proto::PubKey> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const orvanta_p2p_proto::PubKey& k, Ctx& ctx) const {
    char buf[2 * orvanta_p2p_proto::PubKey::LEN];
    orvanta_p2p_proto::hex_encode_to(k.bytes, buf);
    return fmt::formatter<std::string_view>::format(std::string_view(buf, sizeof buf), ctx);
  }
};
