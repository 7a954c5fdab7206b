#pragma once
// What the endpoint's accept yields: a connection attempt with a counted endpoint handle, over
// QUIC (HTTP/3) or over TCP (HTTP/2).
#include <optional>
#include <variant>

#include "common/fatal.hpp"
#include "common/socket_addr.hpp"
#include "orvanta-p2p/server/endpoint.hpp"
#include "velk/endpoint.hpp"

namespace orvanta_p2p::server::incoming {

inline constexpr std::string_view kLogTarget = "orvanta_p2p::server::incoming";

struct IncomingH3 {
  std::optional<velk::QuicIncoming> attempt;  // taken out once to accept it
  // Kept: the attempt cannot answer once consumed. Where its place among the connections was taken
  // for, and so the connection's source for its life.
  common::SocketAddr remote;
  endpoint::ServerEndpoint endpoint;          // counted

  velk::QuicIncoming take() {
    if (!attempt) common::fatal("an incoming attempt taken twice");
    velk::QuicIncoming out = std::move(*attempt);
    attempt.reset();
    return out;
  }
};

struct IncomingH2 {
  endpoint::PendingH2Connection connection;
  endpoint::ServerEndpoint endpoint;  // counted
};

struct IncomingConnection {
  std::variant<IncomingH3, IncomingH2> kind;

  const common::SocketAddr& remote_address() const {
    if (const auto* h3 = std::get_if<IncomingH3>(&kind)) return h3->remote;
    return std::get<IncomingH2>(kind).connection.remote_address;
  }
  bool is_h2() const { return std::holds_alternative<IncomingH2>(kind); }
};

}  // namespace orvanta_p2p::server::incoming
