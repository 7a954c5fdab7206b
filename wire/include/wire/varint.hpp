#pragma once
// The variable-length integer of QUIC, HTTP/3 and capsules: 0 to 2^62-1 in 1, 2, 4 or 8 bytes, the
// length in the top two bits.
#include <bit>
#include <cstdint>
#include <expected>

#include <fmt/format.h>

#include "common/slim_optional.hpp"

namespace wire {

// A value of 2^62 or more cannot be a `VarInt`.
struct VarIntBoundsExceeded {
  static constexpr const char* debug() { return "VarIntBoundsExceeded"; }
  bool operator==(const VarIntBoundsExceeded&) const = default;
};

class VarInt {
 public:
  static constexpr uint64_t MAX_VALUE = (uint64_t{1} << 62) - 1;

  constexpr VarInt() = default;
  // For values known to fit (constants, u32s).
  static constexpr VarInt from_u32(uint32_t v) { return VarInt(v); }
  static constexpr std::expected<VarInt, VarIntBoundsExceeded> from_u64(uint64_t v) {
    if (v > MAX_VALUE) return std::unexpected(VarIntBoundsExceeded{});
    return VarInt(v);
  }
  // Values that cannot exceed the range by construction; a larger value is a broken invariant.
  static VarInt from_u64_unchecked(uint64_t v) {
    if (v > MAX_VALUE) [[unlikely]] out_of_range();
    return VarInt(v);
  }
  static constexpr VarInt max() { return VarInt(MAX_VALUE); }

  constexpr uint64_t into_inner() const { return v_; }
  constexpr uint64_t value() const { return v_; }
  // Encoded length in bytes.
  constexpr std::size_t size() const { return size_of(v_); }
  static constexpr std::size_t size_of(uint64_t v) {
    return v < (1u << 6) ? 1 : v < (1u << 14) ? 2 : v < (uint64_t{1} << 30) ? 4 : 8;
  }

  constexpr auto operator<=>(const VarInt&) const = default;

 private:
  [[noreturn]] static void out_of_range();
  constexpr explicit VarInt(uint64_t v) : v_(v) {}
  uint64_t v_ = 0;
};

}  // namespace wire

template <>
struct fmt::formatter<wire::VarInt> : fmt::formatter<uint64_t> {
  template <typename Ctx>
  auto format(wire::VarInt v, Ctx& ctx) const { return fmt::formatter<uint64_t>::format(v.into_inner(), ctx); }
};

// A variable-length integer stays below 2^62: all ones is none.
template <>
struct common::SlimNone<wire::VarInt> {
  static constexpr wire::VarInt value = std::bit_cast<wire::VarInt>(UINT64_MAX);
};
