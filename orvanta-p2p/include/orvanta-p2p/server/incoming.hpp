#pragma once
// What the endpoint's accept yields: a connection attempt with a counted endpoint handle.
// Only HTTP/2 attempts exist until the QUIC endpoint does; the HTTP/3 kind joins them then.
#include <variant>

#include "common/socket_addr.hpp"
#include "orvanta-p2p/server/endpoint.hpp"

namespace orvanta_p2p::server::incoming {

inline constexpr std::string_view kLogTarget = "orvanta_p2p::server::incoming";

struct IncomingH2 {
  endpoint::PendingH2Connection connection;
  endpoint::ServerEndpoint endpoint;  // counted
};

struct IncomingConnection {
  std::variant<IncomingH2> kind;

  const common::SocketAddr& remote_address() const {
    return std::get<IncomingH2>(kind).connection.remote_address;
  }
  bool is_h2() const { return std::holds_alternative<IncomingH2>(kind); }
};

}  // namespace orvanta_p2p::server::incoming
