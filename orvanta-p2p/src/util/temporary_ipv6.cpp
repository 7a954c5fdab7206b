/*
 * Collects the IPv6 addresses that Linux marks as temporary in /proc/net/if_inet6. The file is
 * read whole, then taken line by line: the fifth field is read as hexadecimal flags and the first
 * as an address of 32 digits. A line that does not parse is skipped. A file that cannot be opened
 * gives an empty set, the same answer as a host with no such address.
 */
#include "orvanta-p2p/util/temporary_ipv6.hpp"

#include <array>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace orvanta_p2p::util {

namespace {

constexpr uint32_t kTemporaryFlag = 0x01;

std::optional<uint8_t> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

std::optional<common::IpAddr> parse_address(std::string_view s) {
  if (s.size() != 32) return std::nullopt;
  std::array<uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 16; ++i) {
    auto hi = hex_digit(s[2 * i]);
    auto lo = hex_digit(s[2 * i + 1]);
    if (!hi || !lo) return std::nullopt;
    bytes[i] = static_cast<uint8_t>(*hi << 4 | *lo);
  }
  return common::IpAddr::v6(bytes);
}

// A hexadecimal number that fits 32 bits (an optional '+' as integer parsing allows).
std::optional<uint32_t> parse_flags(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    auto d = hex_digit(c);
    if (!d) return std::nullopt;
    // Checked after every digit, so v never grows past 36 bits and a long field cannot wrap round.
    // Leading zeros do no harm.
    v = v << 4 | *d;
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// The pieces are views into `line` and live only as long as the text behind it.
std::vector<std::string_view> split_whitespace(std::string_view line) {
  std::vector<std::string_view> out;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && ws(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !ws(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::set<common::IpAddr> parse_temporary_ipv6(std::string_view text) {
  std::set<common::IpAddr> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline is still parsed; the text is then empty and the loop ends.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto fields = split_whitespace(line);
    if (fields.size() < 5) continue;
    auto flags = parse_flags(fields[4]);
    if (!flags) continue;
    auto addr = parse_address(fields[0]);
    // One bit is tested, not the whole value: 0x81 passes, 0x80 does not.
    if (addr && (*flags & kTemporaryFlag) != 0) out.insert(*addr);
  }
  return out;
}

std::set<common::IpAddr> temporary_ipv6_addresses() {
  std::ifstream in("/proc/net/if_inet6", std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return {};
  return parse_temporary_ipv6(ss.str());
}

}  // namespace orvanta_p2p::util
