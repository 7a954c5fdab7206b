#pragma once
// IP and socket addresses with the text forms used in logs, configuration and headers:
// `a.b.c.d`, RFC 5952 IPv6 (dotted tail only for ::ffff:0:0/96), `a.b.c.d:port`, `[v6%scope]:port`.
#include <array>
#include <compare>
#include <cstring>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

struct sockaddr;
struct sockaddr_storage;

namespace common {

struct IpAddr {
  enum class Family : uint8_t { V4, V6 };
  Family family = Family::V4;
  // V4 uses the first four bytes; the rest stay zero so that equality and hashing are plain.
  std::array<uint8_t, 16> bytes{};

  static IpAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    IpAddr ip;
    ip.bytes[0] = a; ip.bytes[1] = b; ip.bytes[2] = c; ip.bytes[3] = d;
    return ip;
  }
  static IpAddr v4(std::array<uint8_t, 4> o) { return v4(o[0], o[1], o[2], o[3]); }
  static IpAddr v4_from_u32(uint32_t host_order);
  static IpAddr v6(const std::array<uint8_t, 16>& o) {
    IpAddr ip;
    ip.family = Family::V6;
    ip.bytes = o;
    return ip;
  }
  static IpAddr unspecified_v4() { return IpAddr{}; }
  static IpAddr unspecified_v6() { return v6({}); }

  // Strict parsers: dotted quad without leading zeros; IPv6 as inet_pton reads it. No brackets.
  static std::optional<IpAddr> parse(std::string_view s);
  static std::optional<IpAddr> parse_v4(std::string_view s);
  static std::optional<IpAddr> parse_v6(std::string_view s);

  bool is_v4() const { return family == Family::V4; }
  bool is_v6() const { return family == Family::V6; }
  std::array<uint8_t, 4> v4_octets() const { return {bytes[0], bytes[1], bytes[2], bytes[3]}; }
  uint32_t v4_u32() const;  // host order
  bool is_unspecified() const;
  bool is_loopback() const;
  // 169.254.0.0/16 or fe80::/10 (a v4-mapped address is IPv6 here: canonicalise first).
  bool is_link_local() const {
    return is_v4() ? bytes[0] == 169 && bytes[1] == 254 : bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
  }
  // ::ffff:a.b.c.d
  bool is_v4_mapped() const;
  // A v4-mapped IPv6 address becomes its IPv4 address; everything else is unchanged.
  IpAddr to_canonical() const;
  // An IPv4 address as ::ffff:a.b.c.d; IPv6 unchanged.
  IpAddr to_v6_mapped() const;
  // The source this address counts as where each source gets only a share: an IPv4 address
  // (v4-mapped ones too), or the /64 of an IPv6 one, which one host commonly holds whole.
  IpAddr source_network() const;

  std::string to_string() const;
  // Writes the text form into `out` (at least 46 bytes) and returns its length; no allocation.
  std::size_t format_to(char* out) const;

  auto operator<=>(const IpAddr&) const = default;
  // Equality is on every received packet's path checks: two word compares instead of memcmp.
  bool operator==(const IpAddr& o) const noexcept {
    uint64_t a[2], b[2];
    std::memcpy(a, bytes.data(), 16);
    std::memcpy(b, o.bytes.data(), 16);
    return family == o.family && ((a[0] ^ b[0]) | (a[1] ^ b[1])) == 0;
  }
};

struct SocketAddr {
  IpAddr ip;
  uint16_t port = 0;
  uint32_t flowinfo = 0;  // IPv6 only
  uint32_t scope_id = 0;  // IPv6 only

  SocketAddr() = default;
  SocketAddr(IpAddr ip_, uint16_t port_, uint32_t flow = 0, uint32_t scope = 0) : ip(ip_), port(port_), flowinfo(flow), scope_id(scope) {}

  // `a.b.c.d:port` or `[v6]:port` / `[v6%scope]:port` (scope numeric). Nothing else.
  static std::optional<SocketAddr> parse(std::string_view s);
  static std::optional<SocketAddr> from_sockaddr(const sockaddr* sa, std::size_t len);
  // Fills `out` and returns the length to pass to the system call.
  unsigned to_sockaddr(sockaddr_storage& out) const;

  bool is_v4() const { return ip.is_v4(); }
  bool is_v6() const { return ip.is_v6(); }
  // Same address with a v4-mapped IP turned into IPv4 (what a dual-stack socket reports for v4 peers).
  SocketAddr to_canonical() const;
  std::string to_string() const;
  std::size_t format_to(char* out) const;  // at least 64 bytes

  auto operator<=>(const SocketAddr&) const = default;
  bool operator==(const SocketAddr& o) const noexcept {
    return port == o.port && ip == o.ip && flowinfo == o.flowinfo && scope_id == o.scope_id;
  }
};

struct IpAddrHash {
  std::size_t operator()(const IpAddr& ip) const noexcept;
};
struct SocketAddrHash {
  std::size_t operator()(const SocketAddr& a) const noexcept;
};

}  // namespace common

template <>
struct fmt::formatter<common::IpAddr> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const common::IpAddr& ip, Ctx& ctx) const {
    char buf[64];
    return fmt::formatter<std::string_view>::format(std::string_view(buf, ip.format_to(buf)), ctx);
  }
};
template <>
struct fmt::formatter<common::SocketAddr> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const common::SocketAddr& a, Ctx& ctx) const {
    char buf[80];
    return fmt::formatter<std::string_view>::format(std::string_view(buf, a.format_to(buf)), ctx);
  }
};
