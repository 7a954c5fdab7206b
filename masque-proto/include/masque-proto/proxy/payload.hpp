#pragma once
// The HTTP Datagram payload of a bound tunnel: Context ID (varint), IP Version (4 or 6), the
// address, the port (big-endian), then the UDP payload. From the client the address names the
// target; towards the client it names the source.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "common/bytes.hpp"
#include "common/socket_addr.hpp"
#include "masque-proto/capsule.hpp"

namespace masque_proto::proxy {

struct BoundPayloadError {
  struct UnexpectedEnd {
    bool operator==(const UnexpectedEnd&) const = default;
  };
  struct Malformed {
    std::string_view text;  // one of the fixed texts below
    bool operator==(const Malformed&) const = default;
  };
  struct InvalidIpVersion {
    uint8_t version;
    bool operator==(const InvalidIpVersion&) const = default;
  };
  struct UnexpectedContextId {
    uint64_t found;
    uint64_t expected;
    bool operator==(const UnexpectedContextId&) const = default;
  };
  std::variant<UnexpectedEnd, Malformed, InvalidIpVersion, UnexpectedContextId> kind;

  static constexpr std::string_view kMissingIpVersion = "bound UDP payload is missing its IP version";
  static constexpr std::string_view kShortIpv4 = "bound UDP payload has too few bytes for an IPv4 address";
  static constexpr std::string_view kShortIpv6 = "bound UDP payload has too few bytes for an IPv6 address";
  static constexpr std::string_view kMissingPort = "bound UDP payload is missing its UDP port";

  std::string display() const;
  bool operator==(const BoundPayloadError&) const = default;
};

struct BoundPayload {
  uint64_t context_id = 0;
  common::SocketAddr addr;  // an IPv6 address read from the wire has flow info and scope id 0
  common::Bytes payload;    // a view of the decoded buffer

  // Takes the buffer over; the payload is a view into it, never a copy.
  static std::expected<BoundPayload, BoundPayloadError> decode(common::Bytes buf, uint64_t expected_context_id);
  // One new buffer with the wire form; a context id of 2^62 or more is refused.
  static std::expected<common::Bytes, CapsuleEncodeError> encode(uint64_t context_id, const common::SocketAddr& addr,
                                                                 std::span<const uint8_t> payload);
  // Encoded length of the wire form (the context id must fit a varint).
  static std::size_t encoded_len(uint64_t context_id, const common::SocketAddr& addr, std::size_t payload_len);
  // Appends the wire form (the context id must fit a varint).
  static void append_to(common::BytesMut& out, uint64_t context_id, const common::SocketAddr& addr, std::span<const uint8_t> payload);
  // The leading Context ID, or none when the buffer is empty or ends inside it.
  static std::optional<uint64_t> peek_context_id(std::span<const uint8_t> buf);
};

// A datagram handed from one tunnel to another tunnel of this proxy.
struct LocalDelivery {
  common::SocketAddr endpoint;  // the receiving tunnel's bind address
  common::SocketAddr source;    // what the receiving client is told the datagram came from
  common::Bytes payload;
};

struct PayloadRoute {
  struct Drop {};
  struct Relay {
    common::SocketAddr target;
    common::Bytes payload;
  };
  struct Deliver {
    LocalDelivery delivery;
  };
  std::variant<Drop, Relay, Deliver> kind;
};

}  // namespace masque_proto::proxy

template <>
struct fmt::formatter<masque_proto::proxy::BoundPayloadError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const masque_proto::proxy::BoundPayloadError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
