/*
 * Converts IP and socket addresses between text, sockaddr structures and one in-memory form, and
 * hashes them for use as map keys. An address is a family plus bytes in network order, of which v4
 * uses the first four. A v4-mapped v6 address stays distinct from its plain v4 form until
 * to_canonical folds it, so code that compares or counts addresses has to fold first. The
 * socket-level methods leave the address part to IpAddr and add port, scope and flow info.
 */
#include "common/socket_addr.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "common/hash.hpp"

namespace common {

// The first octet sits in the top byte whatever the machine's byte order: 0x7f000001 gives
// 127.0.0.1.
IpAddr IpAddr::v4_from_u32(uint32_t h) {
  return v4(uint8_t(h >> 24), uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h));
}

uint32_t IpAddr::v4_u32() const {
  return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
}

bool IpAddr::is_unspecified() const {
  for (std::size_t i = 0; i < (is_v4() ? 4u : 16u); ++i)
    if (bytes[i]) return false;
  return true;
}

bool IpAddr::is_loopback() const {
  if (is_v4()) return bytes[0] == 127;
  for (int i = 0; i < 15; ++i)
    if (bytes[i]) return false;
  return bytes[15] == 1;
}

bool IpAddr::is_v4_mapped() const {
  if (!is_v6()) return false;
  for (int i = 0; i < 10; ++i)
    if (bytes[i]) return false;
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

IpAddr IpAddr::to_canonical() const {
  if (!is_v4_mapped()) return *this;
  return v4(bytes[12], bytes[13], bytes[14], bytes[15]);
}

// Keeps a v4 address whole and cuts v6 to its /64. Folding comes first: the fill would otherwise
// wipe the v4 part in bytes 12 to 15 and turn every mapped address into the same "::".
IpAddr IpAddr::source_network() const {
  IpAddr net = to_canonical();
  if (net.is_v6()) std::fill(net.bytes.begin() + 8, net.bytes.end(), uint8_t{0});
  return net;
}

IpAddr IpAddr::to_v6_mapped() const {
  if (is_v6()) return *this;
  std::array<uint8_t, 16> o{};
  o[10] = o[11] = 0xff;
  std::memcpy(&o[12], bytes.data(), 4);
  return v6(o);
}

std::optional<IpAddr> IpAddr::parse_v4(std::string_view s) {
  // Exactly four decimal parts of 1 to 3 digits, no leading zeros, each at most 255.
  IpAddr ip;
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= s.size() || s[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t start = pos;
    unsigned v = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 3) v = v * 10 + unsigned(s[pos++] - '0');
    std::size_t n = pos - start;
    // Some parsers read a leading zero as octal, so 010 could mean 8 or 10. n == 0 catches an
    // empty part, as in "1..2.3".
    if (n == 0 || v > 255 || (n > 1 && s[start] == '0')) return std::nullopt;
    ip.bytes[part] = uint8_t(v);
  }
  // Refuses leftovers such as a fifth part, or a fourth digit in the last one.
  if (pos != s.size()) return std::nullopt;
  return ip;
}

std::optional<IpAddr> IpAddr::parse_v6(std::string_view s) {
  // inet_pton needs a terminated string, which a view doesn't promise, hence the copy. 45
  // characters plus the terminator fill buf exactly.
  if (s.empty() || s.size() > 45) return std::nullopt;
  char buf[46];
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = 0;
  std::array<uint8_t, 16> o{};
  if (::inet_pton(AF_INET6, buf, o.data()) != 1) return std::nullopt;
  return v6(o);
}

std::optional<IpAddr> IpAddr::parse(std::string_view s) {
  if (s.find(':') != std::string_view::npos) return parse_v6(s);
  return parse_v4(s);
}

// Ten characters hold the largest 32-bit value, 4294967295. No terminator is written.
static char* put_u(char* p, unsigned v) {
  auto r = std::to_chars(p, p + 10, v);
  return r.ptr;
}

// Writes no terminator and checks no bound: the caller provides the room, at most 39 characters
// for eight full groups.
std::size_t IpAddr::format_to(char* out) const {
  char* p = out;
  auto dotted = [&](const uint8_t* b) {
    for (int i = 0; i < 4; ++i) {
      if (i) *p++ = '.';
      p = put_u(p, b[i]);
    }
  };
  if (is_v4()) {
    dotted(bytes.data());
    return std::size_t(p - out);
  }
  if (is_v4_mapped()) {
    std::memcpy(p, "::ffff:", 7);
    p += 7;
    dotted(bytes.data() + 12);
    return std::size_t(p - out);
  }
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = uint16_t(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // RFC 5952: compress the longest run of two or more zero groups, the first on ties.
  int best = -1, best_len = 0;
  // For 2001:db8:0:0:1:0:0:1 both runs have length 2; the strict comparison keeps the first,
  // giving 2001:db8::1:0:0:1.
  for (int i = 0; i < 8;) {
    if (g[i] == 0) {
      int j = i;
      while (j < 8 && g[j] == 0) ++j;
      if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
      i = j;
    } else {
      ++i;
    }
  }
  static constexpr char hex[] = "0123456789abcdef";
  for (int i = 0; i < 8;) {
    if (i == best) {
      *p++ = ':';
      *p++ = ':';
      i += best_len;
      continue;
    }
    // The group right after the compressed run gets no colon, as "::" already ends with one.
    if (i > 0 && i != best + best_len) *p++ = ':';
    unsigned v = g[i];
    bool started = false;
    // Skips leading zero digits, so 0x0db8 prints as db8; the last digit is always written, so a
    // lone zero group prints as 0.
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (v >> shift) & 0xf;
      if (d || started || shift == 0) *p++ = hex[d], started = true;
    }
    ++i;
  }
  return std::size_t(p - out);
}

std::string IpAddr::to_string() const {
  char buf[64];
  return std::string(buf, format_to(buf));
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view s) {
  auto parse_port = [](std::string_view p) -> std::optional<uint16_t> {
    // Five digits at most keep v under 100000, so it can't overflow before the range check.
    if (p.empty() || p.size() > 5) return std::nullopt;
    unsigned v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + unsigned(c - '0');
    }
    if (v > 65535) return std::nullopt;
    return uint16_t(v);
  };
  if (!s.empty() && s[0] == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    std::string_view inner = s.substr(1, close - 1);
    uint32_t scope = 0;
    if (auto pct = inner.find('%'); pct != std::string_view::npos) {
      std::string_view sc = inner.substr(pct + 1);
      if (sc.empty()) return std::nullopt;
      // Only a decimal scope number passes: "eth0" fails, and so does "1x", where parsing stops
      // before the end.
      auto r = std::from_chars(sc.data(), sc.data() + sc.size(), scope);
      if (r.ec != std::errc{} || r.ptr != sc.data() + sc.size()) return std::nullopt;
      inner = inner.substr(0, pct);
    }
    auto ip = IpAddr::parse_v6(inner);
    auto port = parse_port(s.substr(close + 2));
    if (!ip || !port) return std::nullopt;
    return SocketAddr(*ip, *port, 0, scope);
  }
  // Unbracketed text must be v4. "::1:80" splits into "::1" and "80", and parse_v4 refuses the
  // first.
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = IpAddr::parse_v4(s.substr(0, colon));
  auto port = parse_port(s.substr(colon + 1));
  if (!ip || !port) return std::nullopt;
  return SocketAddr(*ip, *port);
}

std::optional<SocketAddr> SocketAddr::from_sockaddr(const sockaddr* sa, std::size_t len) {
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    IpAddr ip;
    std::memcpy(ip.bytes.data(), &in->sin_addr, 4);
    return SocketAddr(ip, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<uint8_t, 16> o;
    std::memcpy(o.data(), &in6->sin6_addr, 16);
    // Port and flow info are in network order in the structure, but the scope id is in host order
    // and is copied as is.
    return SocketAddr(IpAddr::v6(o), ntohs(in6->sin6_port), ntohl(in6->sin6_flowinfo), in6->sin6_scope_id);
  }
  return std::nullopt;
}

unsigned SocketAddr::to_sockaddr(sockaddr_storage& out) const {
  // Clears the padding and the fields not set below. The returned length is that of the family's
  // own structure, not of the whole storage.
  std::memset(&out, 0, sizeof(out));
  if (ip.is_v4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, ip.bytes.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  in6->sin6_flowinfo = htonl(flowinfo);
  in6->sin6_scope_id = scope_id;
  std::memcpy(&in6->sin6_addr, ip.bytes.data(), 16);
  return sizeof(sockaddr_in6);
}

// Scope and flow info are dropped when folding, since a v4 sockaddr has no place for them.
SocketAddr SocketAddr::to_canonical() const {
  if (!ip.is_v4_mapped()) return *this;
  return SocketAddr(ip.to_canonical(), port);
}

// Produces what parse reads back, such as [fe80::1%2]:443, except that flow info isn't printed. A
// zero scope is left out.
std::size_t SocketAddr::format_to(char* out) const {
  char* p = out;
  if (ip.is_v6()) *p++ = '[';
  p += ip.format_to(p);
  if (ip.is_v6()) {
    if (scope_id) {
      *p++ = '%';
      p = put_u(p, scope_id);
    }
    *p++ = ']';
  }
  *p++ = ':';
  p = put_u(p, port);
  return std::size_t(p - out);
}

std::string SocketAddr::to_string() const {
  // The longest text, with brackets, a ten-digit scope and a five-digit port, is 58 characters.
  char buf[80];
  return std::string(buf, format_to(buf));
}

std::size_t IpAddrHash::operator()(const IpAddr& ip) const noexcept {
  // The family goes in too, as a v4 and a v6 address can hold the same bytes.
  return process_hash(ip.bytes.data(), ip.bytes.size(), uint64_t(ip.family));
}

std::size_t SocketAddrHash::operator()(const SocketAddr& a) const noexcept {
  // Fields are packed by hand so that no struct padding reaches the hash. Flow info is left out,
  // so addresses differing only there hash alike.
  uint8_t buf[16 + 2 + 4];
  std::memcpy(buf, a.ip.bytes.data(), 16);
  buf[16] = uint8_t(a.port >> 8);
  buf[17] = uint8_t(a.port);
  std::memcpy(buf + 18, &a.scope_id, 4);
  return process_hash(buf, sizeof(buf), uint64_t(a.ip.family));
}

}  // namespace common
