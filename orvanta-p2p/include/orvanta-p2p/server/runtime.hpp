#pragma once
// The server runtime: the main loop that waits on the shutdown signal, the endpoint's accept
// and the status tick, hands each accepted connection on, and drains on shutdown.
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "common/time.hpp"
#include "orvanta-p2p/server/endpoint.hpp"
#include "orvanta-p2p/server/incoming.hpp"

namespace orvanta_p2p::server::runtime {

inline constexpr std::string_view kLogTarget = "orvanta_p2p::server::runtime";
inline constexpr common::Duration kStatusInterval = std::chrono::seconds(5);
// How long a shutdown waits for its connections to drain once it has closed them. A peer that
// answers the close drains within a round trip; one that has gone away without a word leaves its
// QUIC connection closing for three of its probe timeouts, which a slow path or a loaded host
// stretches to a minute and more: past this the server exits all the same.
inline constexpr common::Duration kDrainLimit = std::chrono::seconds(5);

// Ticks on a fixed grid laid from its start, the first tick at once. Ticks missed while
// nobody polled collapse into one, and the next falls on the grid again.
class StatusInterval {
 public:
  StatusInterval(common::Instant start, common::Duration period) : start_(start), period_(period), next_(start) {}
  // True (and the tick is taken) when a tick is due at `now`.
  bool poll(common::Instant now);
  common::Instant deadline() const { return next_; }

 private:
  common::Instant start_;
  common::Duration period_;
  common::Instant next_;
};

// Takes the accepted connection and the peer table's part in it; returns at once.
using IncomingHandler = std::function<void(incoming::IncomingConnection)>;
// Prints the status report.
using StatusHandler = std::function<void(const endpoint::ServerEndpoint&)>;

struct ServerRuntime {
  endpoint::ServerEndpoint endpoint;
  common::Duration status_interval = kStatusInterval;
  common::Duration drain_limit = kDrainLimit;
  // The lifecycle task of each accepted connection. Until it exists, accepted connections
  // are dropped with a DEBUG line (`drop_incoming`).
  IncomingHandler spawn_lifecycle;
  StatusHandler print_status;

  static ServerRuntime create(endpoint::ServerEndpoint endpoint);
  // Another counted endpoint handle with the same handlers (for the reload task).
  ServerRuntime clone() const;

  // Logs the connection and hands it to its lifecycle task.
  void handle_incoming(incoming::IncomingConnection connection) const;
};

// The placeholder hand-off: closes the connection and says so at DEBUG.
void drop_incoming(incoming::IncomingConnection connection);

// Runs until the shutdown signal and the drain after it (at most `drain_limit`) are over, or
// until the accept source ended and the connections drained. `shutdown_signal` is started when
// the loop starts.
boost::asio::awaitable<void> run_main_loop(ServerRuntime runtime, boost::asio::awaitable<void> shutdown_signal);

}  // namespace orvanta_p2p::server::runtime
