#pragma once
// UDP port ranges of the MASQUE proxy endpoints, as configured: "49152-65535", "5000,6000-6010".
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace orvanta_p2p_proto {

// An inclusive range of ports, low <= high.
struct PortRange {
  uint16_t low = 0;
  uint16_t high = 0;

  bool operator==(const PortRange&) const = default;
};

// Ranges in configuration order, neither sorted nor merged.
struct ProxyPorts {
  std::vector<PortRange> ranges;

  // "a-b" per range, a single number when low == high, joined by ",".
  std::string to_string() const;
  bool operator==(const ProxyPorts&) const = default;
};

// Parses a comma-separated list of ports and ranges. Blank pieces are skipped; the result is
// never empty. The error is a message that names the list "PROXY_PORTS".
std::expected<ProxyPorts, std::string> parse_port_ranges(std::string_view text);

// The range used when none is configured.
inline constexpr std::string_view kDefaultProxyPortRange = "49152-65535";

}  // namespace orvanta_p2p_proto

template <>
struct fmt::formatter<orvanta_p2p_proto::ProxyPorts> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const orvanta_p2p_proto::ProxyPorts& p, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(p.to_string(), ctx);
  }
};
