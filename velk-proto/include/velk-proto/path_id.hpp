#pragma once
// The multipath path identifier: an unsigned 32-bit number, a `VarInt` on the wire.
#include <compare>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "wire/codec.hpp"
#include "wire/varint.hpp"

namespace velk_proto {

struct PathId {
  uint32_t value = 0;

  // The path of the handshake, present in every connection.
  static const PathId ZERO;
  static const PathId MAX;

  constexpr PathId() = default;
  constexpr explicit PathId(uint32_t v) : value(v) {}

  constexpr uint32_t as_u32() const { return value; }
  constexpr wire::VarInt as_varint() const { return wire::VarInt::from_u32(value); }
  // A wire value above 2^32 - 1 is no path ID.
  static constexpr std::optional<PathId> from_u64(uint64_t v) {
    if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    return PathId(uint32_t(v));
  }
  constexpr PathId saturating_add(uint64_t n) const {
    uint64_t s = uint64_t(value) + n;
    return PathId(s > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : uint32_t(s));
  }
  constexpr PathId saturating_sub(uint64_t n) const { return PathId(n >= value ? 0 : uint32_t(value - n)); }
  // The next path ID, none at the top of the range.
  constexpr std::optional<PathId> next() const {
    if (value == std::numeric_limits<uint32_t>::max()) return std::nullopt;
    return PathId(value + 1);
  }

  // A `VarInt`; a value above 2^32 - 1 reads as a short input, like a missing value.
  static wire::DecodeResult<PathId> decode(wire::Reader& r) {
    auto v = r.var_u64();
    if (!v) return std::unexpected(v.error());
    auto p = from_u64(*v);
    if (!p) return std::unexpected(wire::UnexpectedEnd{});
    return *p;
  }
  template <typename W>
  void encode(W& w) const { w.var(as_varint()); }
  constexpr std::size_t size() const { return as_varint().size(); }

  // "PathId(3)"
  std::string debug() const { return fmt::format("PathId({})", value); }

  constexpr auto operator<=>(const PathId&) const = default;
};

inline constexpr PathId PathId::ZERO{0};
inline constexpr PathId PathId::MAX{std::numeric_limits<uint32_t>::max()};

}  // namespace velk_proto

template <>
struct std::hash<velk_proto::PathId> {
  std::size_t operator()(velk_proto::PathId p) const noexcept { return std::hash<uint32_t>{}(p.value); }
};

template <>
struct fmt::formatter<velk_proto::PathId> : fmt::formatter<uint32_t> {
  template <typename Ctx>
  auto format(velk_proto::PathId p, Ctx& ctx) const { return fmt::formatter<uint32_t>::format(p.value, ctx); }
};
