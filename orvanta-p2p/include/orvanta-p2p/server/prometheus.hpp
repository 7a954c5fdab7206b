#pragma once
// The metrics listener: HTTP/1.1 on its own TCP address, "/metrics" answered with the registry in
// the text exposition format, optionally behind a bearer token. It serves up to 16 connections
// at a time (at most 4 from one source, metrics_slots.hpp), each for a bounded time, and a
// connection must deliver each request within a short deadline, so that neither a stuck scraper
// nor idle connections can delay a scrape or pile up connections.
//
// Beast stays out of this header; only the executor and awaitable types of Asio are needed.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/socket_addr.hpp"

namespace orvanta_p2p::server::metrics {
class Registry;
}

namespace orvanta_p2p::server::prometheus {

struct ListenerConfig {
  // Whole-connection limit, counted from the accept.
  std::chrono::milliseconds connection_limit{10000};
  // Time a connection has to deliver a whole request, counted from its accept or from its last
  // answer; a scraper sends its request at once, so only a connection that holds a slot without
  // asking for anything reaches it.
  std::chrono::milliseconds request_deadline{2000};
  // Pause after a failed accept, so that e.g. running out of descriptors does not spin.
  std::chrono::milliseconds accept_retry_pause{100};
  // Registry to serve, where the listener also counts the connections it drops; null: the
  // process-wide one.
  metrics::Registry* registry = nullptr;
  // Called once with the bound address (tests bind port 0).
  std::function<void(const common::SocketAddr&)> on_bound;
};

// Runs until the process ends, or returns after logging a failed bind. The token is a secret:
// it is never logged. An absent or empty token disables the check. On a runtime with several
// threads it must run on a strand (the connection's timer and I/O complete on its executor).
boost::asio::awaitable<void> serve_metrics(common::SocketAddr listen, std::optional<std::string> token,
                                           ListenerConfig config = {});

// Spawns `serve_metrics` as a detached task on its own strand of `executor`.
void spawn_serve_metrics(const boost::asio::any_io_executor& executor, common::SocketAddr listen,
                         std::optional<std::string> token, ListenerConfig config = {});

// One request's answer, independent of the HTTP library.
struct MetricsResponse {
  unsigned status = 200;
  std::string_view content_type;  // empty: none
  bool close = false;             // "Connection: close"
  std::string_view www_authenticate;  // the challenge of a 401; empty: none
  std::string body;
};

// `target` is the request target (path and query); `authorization` the first Authorization header.
MetricsResponse handle_metrics_request(std::string_view target, std::optional<std::string_view> authorization,
                                       const std::optional<std::string>& token, const metrics::Registry& registry);

// Whether the header value carries exactly "Bearer <token>"; compares in time independent of where
// the bytes differ.
bool bearer_authorized(std::optional<std::string_view> authorization, std::string_view token);

}  // namespace orvanta_p2p::server::prometheus
