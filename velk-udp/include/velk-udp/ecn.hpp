#pragma once
// The two ECN bits of the IP header (RFC 3168). "Not ECN-capable" (00) is an absent value.
#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace velk_udp {

enum class EcnCodepoint : uint8_t { Ect0 = 0b10, Ect1 = 0b01, Ce = 0b11 };

// The codepoint of the low two bits of a TOS / traffic-class byte; none for 00.
constexpr std::optional<EcnCodepoint> ecn_from_bits(uint8_t bits) {
  switch (bits & 0b11) {
    case 0b01: return EcnCodepoint::Ect1;
    case 0b10: return EcnCodepoint::Ect0;
    case 0b11: return EcnCodepoint::Ce;
    default: return std::nullopt;
  }
}

constexpr std::string_view ecn_name(EcnCodepoint e) {
  switch (e) {
    case EcnCodepoint::Ect0: return "Ect0";
    case EcnCodepoint::Ect1: return "Ect1";
    case EcnCodepoint::Ce: return "Ce";
  }
  return "?";
}

}  // namespace velk_udp

template <>
struct fmt::formatter<velk_udp::EcnCodepoint> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(velk_udp::EcnCodepoint e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(velk_udp::ecn_name(e), ctx);
  }
};
