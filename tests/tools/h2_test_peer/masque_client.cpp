/*
 * Turns the messages of a CONNECT-UDP bind tunnel into bytes and back, and opens the tunnel on an
 * existing peer. The builders write a value first and then let capsule() put type and length in
 * front, because the length is known only once the value is complete. In the other direction
 * parse_capsule() takes off that outer layer, and parse_bound() or parse_context() reads the value
 * inside. Parsers return nullopt for malformed input and keep no state between calls.
 */
#include "h2_test_peer/masque_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace h2_test_peer {

std::string UdpAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), buf, sizeof buf);
  return v6 ? "[" + std::string(buf) + "]:" + std::to_string(port) : std::string(buf) + ":" + std::to_string(port);
}

// The last colon separates the port, so "[::1]:53" splits into "[::1]" and "53" although the
// address itself contains colons. An IPv6 address without brackets goes to the IPv4 branch and is
// rejected there.
std::optional<UdpAddr> parse_udp_addr(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size()) return std::nullopt;
  std::string host = text.substr(0, colon);
  unsigned long port = 0;
  try {
    port = std::stoul(text.substr(colon + 1));
  } catch (...) {
    return std::nullopt;
  }
  // Must come before the cast to 16 bits, where 65536 would turn into port 0.
  if (port > 65535) return std::nullopt;
  UdpAddr a;
  a.port = static_cast<uint16_t>(port);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    a.v6 = true;
    a.ip.resize(16);
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), a.ip.data()) != 1) return std::nullopt;
  } else {
    a.ip.resize(4);
    if (::inet_pton(AF_INET, host.c_str(), a.ip.data()) != 1) return std::nullopt;
  }
  return a;
}

BindResult open_bind(TestPeer& peer, const BindOptions& options, Millis timeout) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (options.bind_header) headers.emplace_back("connect-udp-bind", "?1");
  headers.emplace_back("capsule-protocol", "?1");
  if (options.user_agent) headers.emplace_back("user-agent", *options.user_agent);
  BindResult r;
  r.stream = peer.submit("CONNECT", options.path, options.protocol, headers, false);
  if (r.stream < 0) return r;
  // A timeout and a stream closed without a status both end up as 0.
  r.status = peer.wait_response(r.stream, timeout).value_or(0);
  if (const auto* s = peer.stream(r.stream)) r.headers = s->headers;
  return r;
}

// The top two bits of the first byte encode the length: 1, 2, 4 or 8 bytes. For example, 300 is
// 0x012c and becomes 0x41 0x2c.
void put_varint(uint64_t v, std::vector<uint8_t>& out) {
  if (v < 64) {
    out.push_back(static_cast<uint8_t>(v));
  } else if (v < 16384) {
    out.push_back(static_cast<uint8_t>(0x40 | (v >> 8)));
    out.push_back(static_cast<uint8_t>(v));
  } else if (v < (1u << 30)) {
    // Big-endian order; v is below 2^30 here, so the two bits that hold the length mark are free.
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>((i == 3 ? 0x80 : 0) | ((v >> (8 * i)) & 0xff)));
  } else {
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>((i == 7 ? 0xc0 : 0) | ((v >> (8 * i)) & 0xff)));
  }
}

std::vector<uint8_t> capsule(uint64_t type, std::span<const uint8_t> value) {
  std::vector<uint8_t> out;
  put_varint(type, out);
  put_varint(value.size(), out);
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

std::vector<uint8_t> assign_capsule(uint64_t context_id) {
  std::vector<uint8_t> v;
  put_varint(context_id, v);
  v.push_back(0);  // IP version 0: uncompressed
  return capsule(kCompressionAssign, v);
}

std::vector<uint8_t> datagram_capsule(uint64_t context_id, const UdpAddr& target, std::span<const uint8_t> payload) {
  std::vector<uint8_t> v;
  put_varint(context_id, v);
  v.push_back(target.v6 ? 6 : 4);
  v.insert(v.end(), target.ip.begin(), target.ip.end());
  v.push_back(static_cast<uint8_t>(target.port >> 8));
  v.push_back(static_cast<uint8_t>(target.port));
  v.insert(v.end(), payload.begin(), payload.end());
  return capsule(kDatagramCapsule, v);
}

std::optional<Capsule> parse_capsule(std::span<const uint8_t> wire) {
  std::size_t pos = 0;
  auto type = read_varint(wire, pos);
  auto len = type ? read_varint(wire, pos) : std::nullopt;
  // The capsule must fill the input exactly: a short value and trailing bytes are both refused.
  if (!len || wire.size() - pos != *len) return std::nullopt;
  return Capsule{*type, std::vector<uint8_t>(wire.begin() + static_cast<std::ptrdiff_t>(pos), wire.end())};
}

std::optional<BoundDatagram> parse_bound(std::span<const uint8_t> value) {
  std::size_t pos = 0;
  auto ctx = read_varint(value, pos);
  if (!ctx || pos >= value.size()) return std::nullopt;
  BoundDatagram d;
  d.context_id = *ctx;
  uint8_t ver = value[pos++];
  if (ver != 4 && ver != 6) return std::nullopt;
  std::size_t n = ver == 4 ? 4 : 16;
  // Address plus two port bytes must be present, so at least 6 bytes for IPv4 and 18 for IPv6. An
  // empty payload is allowed.
  if (value.size() - pos < n + 2) return std::nullopt;
  d.addr.v6 = ver == 6;
  d.addr.ip.assign(value.begin() + static_cast<std::ptrdiff_t>(pos), value.begin() + static_cast<std::ptrdiff_t>(pos + n));
  pos += n;
  d.addr.port = static_cast<uint16_t>((value[pos] << 8) | value[pos + 1]);
  pos += 2;
  d.payload.assign(value.begin() + static_cast<std::ptrdiff_t>(pos), value.end());
  return d;
}

std::optional<uint64_t> parse_context(std::span<const uint8_t> value) {
  std::size_t pos = 0;
  auto ctx = read_varint(value, pos);
  // Bytes after the context id make the value invalid.
  if (!ctx || pos != value.size()) return std::nullopt;
  return ctx;
}

}  // namespace h2_test_peer
