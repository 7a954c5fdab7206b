#pragma once
// The lifecycle task of each accepted connection: set-up, the wait for the /signal claim (at
// most 30 seconds), registration in the peer table where the newest connection of a peer and
// transport replaces the older one, the wait for the end, and one line that tells how it ended.
#include <optional>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/log_budget.hpp"
#include "common/time.hpp"
#include "orvanta-p2p/server/connection/h2/setup.hpp"
#include "orvanta-p2p/server/connection/h3/record.hpp"
#include "orvanta-p2p/server/incoming.hpp"
#include "orvanta-p2p/server/peer_table.hpp"
#include "orvanta-p2p/server/runtime.hpp"

namespace orvanta_p2p::server::lifecycle {

inline constexpr common::Duration kSignalClaimTimeout = std::chrono::seconds(30);

struct LifecycleOptions {
  common::Duration claim_timeout = kSignalClaimTimeout;
  connection::h2::H2SetupLimits setup;
};

struct Claimed {};
struct TimedOut {};
struct Closed {
  connection::PeerConnectionError error;
};
using ClaimOutcome = std::variant<Claimed, TimedOut, Closed>;

// Waits for the claim until `deadline`, or for the close. When both are ready at one wake-up,
// the claim wins.
boost::asio::awaitable<ClaimOutcome> wait_h2_signal_or_close(connection::h2::H2PeerConnection& record,
                                                             common::Instant deadline);
boost::asio::awaitable<ClaimOutcome> wait_h3_signal_or_close(connection::h3::H3PeerConnection& record,
                                                             common::Instant deadline);

boost::asio::awaitable<void> run_h2_peer(incoming::IncomingConnection connection, PeerTable table,
                                         LifecycleOptions options = {});
// The two halves of `run_h2_peer`: the set-up (none when it failed, which it logs), then the rest.
boost::asio::awaitable<std::optional<connection::h2::AcceptedH2>> set_up_h2_peer(
    incoming::IncomingConnection connection, connection::h2::H2SetupLimits limits);
boost::asio::awaitable<void> serve_h2_peer(connection::h2::AcceptedH2 accepted, PeerTable table,
                                           common::Duration claim_timeout);
// Sets the HTTP/3 connection up; the authenticated peer's life (claim, table entry, end) goes on in
// a task of its own, so that nothing of the set-up stays suspended while the peer is connected.
boost::asio::awaitable<void> run_h3_peer(incoming::IncomingConnection connection, PeerTable table,
                                         LifecycleOptions options = {});

// The one line of a failed HTTP/3 set-up, its level chosen by who ended it: DEBUG when the peer
// did (or presented no key) or the connection limit refused it (which warns itself), WARN for a
// QUIC transport failure (a failed TLS handshake) or an unexpected QUIC state, ERROR otherwise. Anyone can cause these without a key, so they share
// the set-up budget per source address (setup_log_budget).
void log_setup_failure(const common::SocketAddr& remote, const connection::PeerConnectionError& error,
                       common::Instant now = common::Instant::now());
// The budget of the lines about connections before their peer is authenticated: the failed
// set-ups of both transports.
common::log::SourceLogBudget& setup_log_budget();

// The main loop's hand-off: spawns `run_h3_peer`, or the halves of `run_h2_peer` one after the
// other, for each accepted connection on `executor`.
runtime::IncomingHandler lifecycle_handler(boost::asio::any_io_executor executor, PeerTable table,
                                           LifecycleOptions options = {});

}  // namespace orvanta_p2p::server::lifecycle
