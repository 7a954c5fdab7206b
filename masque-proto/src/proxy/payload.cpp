/*
 * Reads and writes the datagram payload of a bound tunnel: a Context ID varint, an IP version
 * byte, the address, a port and then the UDP data. decode takes the header off a buffer and keeps
 * the rest as the payload, while encode sizes a buffer with encoded_len and fills it through
 * append_to.
 */
#include "masque-proto/proxy/payload.hpp"

#include <cstring>

#include "wire/codec.hpp"

namespace masque_proto::proxy {

namespace {
// Gathers the call operators of several lambdas in one object, so std::visit picks the lambda by
// type. An alternative without a matching lambda fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace

std::string BoundPayloadError::display() const {
  return std::visit(Overloaded{
                        [](const UnexpectedEnd&) { return std::string("unexpected end of buffer"); },
                        [](const Malformed& m) { return std::string(m.text); },
                        [](const InvalidIpVersion& v) { return fmt::format("invalid IP version {} (must be 4 or 6)", v.version); },
                        [](const UnexpectedContextId& c) {
                          return fmt::format("unexpected HTTP Datagram context id {}; expected {}", c.found, c.expected);
                        },
                    },
                    kind);
}

std::expected<BoundPayload, BoundPayloadError> BoundPayload::decode(common::Bytes buf, uint64_t expected) {
  using E = BoundPayloadError;
  wire::Reader r(buf.span());
  auto id = r.var_u64();
  if (!id) return std::unexpected(E{E::UnexpectedEnd{}});
  // The ID is compared before the rest is parsed, so a datagram of another context is reported as
  // such even when its remaining bytes would not parse here.
  if (*id != expected) return std::unexpected(E{E::UnexpectedContextId{*id, expected}});
  auto version = r.u8();
  if (!version) return std::unexpected(E{E::Malformed{E::kMissingIpVersion}});
  common::IpAddr ip;
  if (*version == 4) {
    auto a = r.array<4>();
    if (!a) return std::unexpected(E{E::Malformed{E::kShortIpv4}});
    ip = common::IpAddr::v4(*a);
  } else if (*version == 6) {
    auto a = r.array<16>();
    if (!a) return std::unexpected(E{E::Malformed{E::kShortIpv6}});
    ip = common::IpAddr::v6(*a);
  } else {
    return std::unexpected(E{E::InvalidIpVersion{*version}});
  }
  auto port = r.u16();
  if (!port) return std::unexpected(E{E::Malformed{E::kMissingPort}});
  BoundPayload out;
  out.context_id = *id;
  out.addr = common::SocketAddr(ip, *port);
  // Skipping the header in place leaves just the UDP data, possibly none, which is then moved out
  // without a copy made here.
  buf.advance(r.position());
  out.payload = std::move(buf);
  return out;
}

std::size_t BoundPayload::encoded_len(uint64_t context_id, const common::SocketAddr& addr, std::size_t payload_len) {
  // Context 2, an IPv4 address and 100 payload bytes make 1 + 1 + 4 + 2 + 100 = 108.
  return wire::VarInt::size_of(context_id) + 1 + (addr.is_v4() ? 4 : 16) + 2 + payload_len;
}

// Does not check the ID as encode does; a direct caller must pass one that fits in a varint.
void BoundPayload::append_to(common::BytesMut& out, uint64_t context_id, const common::SocketAddr& addr,
                             std::span<const uint8_t> payload) {
  // Sized for the longest header: varint, version, IPv6 address and port, 27 bytes.
  uint8_t head[8 + 1 + 16 + 2];
  uint8_t* p = head + wire::encode_varint(context_id, head);
  const std::size_t alen = addr.is_v4() ? 4 : 16;
  *p++ = addr.is_v4() ? 4 : 6;
  std::memcpy(p, addr.ip.bytes.data(), alen);
  // The port follows with its high byte first, so 443 is written as 01 bb.
  p += alen;
  *p++ = uint8_t(addr.port >> 8);
  *p++ = uint8_t(addr.port);
  out.reserve(std::size_t(p - head) + payload.size());
  out.extend({head, std::size_t(p - head)});
  out.extend(payload);
}

std::expected<common::Bytes, CapsuleEncodeError> BoundPayload::encode(uint64_t context_id, const common::SocketAddr& addr,
                                                                      std::span<const uint8_t> payload) {
  if (context_id > wire::VarInt::MAX_VALUE) return std::unexpected(CapsuleEncodeError{});
  auto buf = common::BytesMut::with_capacity(encoded_len(context_id, addr, payload.size()));
  append_to(buf, context_id, addr, payload);
  return std::move(buf).freeze();
}

// Lets a caller learn the context without consuming the buffer; an empty or cut-off varint gives
// nullopt.
std::optional<uint64_t> BoundPayload::peek_context_id(std::span<const uint8_t> buf) {
  wire::Reader r(buf);
  auto id = r.var_u64();
  if (!id) return std::nullopt;
  return *id;
}

}  // namespace masque_proto::proxy
