#pragma once
// What flows between the endpoint and its connections: connection handles, what a connection
// reports to its endpoint (`EndpointEvent`), ECN codepoints of received datagrams and the
// datagrams the core wants sent (`Transmit`).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "common/socket_addr.hpp"
#include "common/time.hpp"
#include "velk-proto/connection_id.hpp"
#include "velk-proto/path_id.hpp"
#include "velk-proto/reset_token.hpp"

namespace velk_proto {

// A local connection ID issued to the peer, with its sequence number on the path.
struct IssuedCid {
  PathId path_id;
  uint64_t sequence = 0;
  ConnectionId id;
  ResetToken reset_token;
  bool operator==(const IssuedCid&) const = default;
};

// Index of a connection in the endpoint's connection table; reused after the connection drained.
struct ConnectionHandle {
  std::size_t value = 0;
  constexpr auto operator<=>(const ConnectionHandle&) const = default;
};

// ECN codepoint of a received datagram (same bit values as the IP header field).
enum class EcnCodepoint : uint8_t { Ect0 = 0b10, Ect1 = 0b01, Ce = 0b11 };

// A datagram to send: the first `size` bytes of the caller's buffer.
struct Transmit {
  common::SocketAddr destination;
  std::optional<EcnCodepoint> ecn;
  std::size_t size = 0;
  std::optional<std::size_t> segment_size;
  std::optional<common::IpAddr> src_ip;
};

struct EndpointEvent {
  // The connection stops being live (reported once).
  struct Draining {
    bool operator==(const Draining&) const = default;
  };
  // The connection is gone; the endpoint forgets it (reported once, last).
  struct Drained {
    bool operator==(const Drained&) const = default;
  };
  // The peer gave a stateless reset token for a path.
  struct ResetToken {
    common::SocketAddr remote;
    PathId path_id;
    velk_proto::ResetToken token;
    // Tokens are compared in constant time.
    bool operator==(const ResetToken& o) const {
      return remote == o.remote && path_id == o.path_id && token.ct_eq(o.token.span());
    }
  };
  // The reset token of that path is no longer valid.
  struct RetireResetToken {
    PathId path_id;
    bool operator==(const RetireResetToken&) const = default;
  };
  // The connection wants `count` new local CIDs for the path.
  struct NeedIdentifiers {
    common::Instant now;
    uint64_t count = 0;
    PathId path_id;
    bool operator==(const NeedIdentifiers&) const = default;
  };
  // The peer retired one of our CIDs on the path.
  struct RetireConnectionId {
    common::Instant now;
    PathId path_id;
    uint64_t sequence = 0;
    bool allow_more_cids = false;
    bool operator==(const RetireConnectionId&) const = default;
  };

  // The handshake completed: the connection no longer counts among the handshakes in progress.
  struct Established {
    bool operator==(const Established&) const = default;
  };

  using Value =
      std::variant<Draining, Drained, ResetToken, RetireResetToken, NeedIdentifiers, RetireConnectionId, Established>;
  Value value;

  EndpointEvent(Value v) : value(std::move(v)) {}
  EndpointEvent(Draining v) : value(v) {}
  EndpointEvent(Drained v) : value(v) {}
  EndpointEvent(ResetToken v) : value(std::move(v)) {}
  EndpointEvent(RetireResetToken v) : value(v) {}
  EndpointEvent(NeedIdentifiers v) : value(v) {}
  EndpointEvent(RetireConnectionId v) : value(v) {}
  EndpointEvent(Established v) : value(v) {}
  static EndpointEvent draining() { return Draining{}; }
  static EndpointEvent drained() { return Drained{}; }
  static EndpointEvent established() { return Established{}; }

  bool is_draining() const { return std::holds_alternative<Draining>(value); }
  bool is_drained() const { return std::holds_alternative<Drained>(value); }

  // "Draining", "Drained", "ResetToken(..)", ...
  std::string debug() const;
  bool operator==(const EndpointEvent&) const = default;
};

}  // namespace velk_proto

template <>
struct fmt::formatter<velk_proto::ConnectionHandle> : fmt::formatter<std::size_t> {
  template <typename Ctx>
  auto format(velk_proto::ConnectionHandle h, Ctx& ctx) const { return fmt::formatter<std::size_t>::format(h.value, ctx); }
};
