#pragma once
// The stateless-reset token of a connection ID.
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include <fmt/format.h>

#include "velk-proto/connection_id.hpp"
#include "velk-proto/crypto/keys.hpp"

namespace velk_proto {

// 16 bytes: the first half of HMAC-SHA256 of a connection ID under the endpoint's reset key.
struct ResetToken {
  static constexpr std::size_t SIZE = 16;
  std::array<uint8_t, SIZE> bytes{};

  ResetToken() = default;
  explicit ResetToken(const std::array<uint8_t, SIZE>& b) : bytes(b) {}
  static ResetToken create(const crypto::HmacKey& key, const ConnectionId& id);

  std::span<const uint8_t> span() const { return bytes; }
  // Comparison of a received packet's tail: constant time.
  bool ct_eq(std::span<const uint8_t> other) const;
  // "ResetToken([7, 0, 255, ...])"
  std::string debug() const;
  bool operator==(const ResetToken&) const = default;
};

}  // namespace velk_proto

template <>
struct fmt::formatter<velk_proto::ResetToken> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const velk_proto::ResetToken& t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(t.debug(), ctx);
  }
};
