#pragma once
// From an accepted TCP connection to a registered HTTP/2 peer connection: the TLS handshake,
// the ALPN and key checks, the HTTP/2 handshake, the registration with the server endpoint and
// the start of the connection's driver task. Each handshake has its own time limit.
#include <expected>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/time.hpp"
#include "orvanta-p2p/server/connection/h2/record.hpp"
#include "orvanta-p2p/server/endpoint.hpp"

namespace orvanta_p2p::server::connection::h2 {

// A TCP connection proves its key within this long of its accept, as long as a QUIC handshake
// may take: until then it holds a place among the TLS handshakes in progress, which a connection
// that sends nothing (or dribbles its ClientHello) gives back by then.
inline constexpr common::Duration kTlsHandshakeTimeout = std::chrono::seconds(10);
// Then the HTTP/2 handshake, its peer known and its place among the connections taken.
inline constexpr common::Duration kHandshakeTimeout = std::chrono::seconds(30);

struct H2SetupLimits {
  common::Duration tls_handshake = kTlsHandshakeTimeout;
  common::Duration h2_handshake = kHandshakeTimeout;
};

// A registered connection: its first counted handle, and its place among the server's
// connections, which its holder keeps until the connection has ended.
struct AcceptedH2 {
  PeerHandle handle;
  common::ConnectionSlot place;
};

// The registered connection, or why the set-up ended. The endpoint handle is held for the whole
// set-up and released at its end.
boost::asio::awaitable<std::expected<AcceptedH2, PeerConnectionError>>
accept_h2_connection(endpoint::PendingH2Connection pending, endpoint::ServerEndpoint endpoint,
                     H2SetupLimits limits = {});

// Starts the task that drives the record until its driver finishes (and what was handed over to
// run with it, `H2PeerConnection::run_with_driver`, is done). The task holds a plain reference:
// it does not keep the connection open by itself.
void spawn_h2_connection(std::shared_ptr<H2PeerConnection> record,
                         boost::asio::any_io_executor executor);

}  // namespace orvanta_p2p::server::connection::h2
