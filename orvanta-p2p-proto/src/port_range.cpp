/*
 * Turns a comma-separated list of ports and ranges into a ProxyPorts and back into text.
 * parse_port_ranges trims and splits the text and passes the numbers to parse_port; the first bad
 * piece ends the parse with an error instead of a partial list. to_string joins the stored ranges
 * in order, so "80,,90," comes back as "80,90".
 */
#include "orvanta-p2p-proto/port_range.hpp"

#include <optional>

#include "common/text.hpp"

namespace orvanta_p2p_proto {

namespace {

// Decimal digits with an optional leading "+", 0 to 65535.
std::optional<uint16_t> parse_port(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint32_t(c - '0');
    // Checking after each digit keeps v at 65535 or less before the next step, so at most 655359
    // is ever computed and a long digit string cannot overflow.
    if (v > 65535) return std::nullopt;
  }
  return uint16_t(v);
}

}  // namespace

std::string ProxyPorts::to_string() const {
  std::string out;
  for (const auto& r : ranges) {
    if (!out.empty()) out += ',';
    if (r.low == r.high) fmt::format_to(std::back_inserter(out), "{}", r.low);
    else fmt::format_to(std::back_inserter(out), "{}-{}", r.low, r.high);
  }
  return out;
}

std::expected<ProxyPorts, std::string> parse_port_ranges(std::string_view text) {
  text = common::trim_unicode(text);
  if (text.empty()) return std::unexpected(std::string("PROXY_PORTS must not be empty"));
  ProxyPorts out;
  while (true) {
    auto comma = text.find(',');
    std::string_view piece = common::trim_unicode(text.substr(0, comma));
    if (!piece.empty()) {
      // Splits at the first dash: "1-2-3" leaves "2-3" as the high part, which parse_port refuses.
      if (auto dash = piece.find('-'); dash != std::string_view::npos) {
        auto low = parse_port(common::trim_unicode(piece.substr(0, dash)));
        auto high = parse_port(common::trim_unicode(piece.substr(dash + 1)));
        if (!low || !high)
          return std::unexpected(
              fmt::format("invalid port or range in PROXY_PORTS: expected number or range, got {}", piece));
        if (*high < *low) return std::unexpected(fmt::format("invalid range in PROXY_PORTS: low > high in {}", piece));
        out.ranges.push_back({*low, *high});
      } else {
        auto port = parse_port(piece);
        if (!port)
          return std::unexpected(fmt::format("invalid port in PROXY_PORTS: expected number or range, got {}", piece));
        out.ranges.push_back({*port, *port});
      }
    }
    // Tested after the piece is handled, because the last piece has no comma behind it.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (out.ranges.empty()) return std::unexpected(std::string("PROXY_PORTS: no valid port ranges parsed"));
  return out;
}

}  // namespace orvanta_p2p_proto
