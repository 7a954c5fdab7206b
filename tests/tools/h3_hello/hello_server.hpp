#pragma once
// h3-hello: a small HTTP/3 server over velk, through the HTTP/3 layer and its velk binding, for
// interop tests and manual checks. It answers every request with 404 and a short body, except
// CONNECT (plain or extended), which it answers with 200 and keeps open: HTTP datagrams that
// arrive for such a stream are sent back on it, until the client ends the stream.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "common/socket_addr.hpp"
#include "http3/message.hpp"
#include "http3/settings.hpp"
#include "velk-proto/config.hpp"
#include "velk/endpoint.hpp"

namespace h3_hello {

struct HelloStats {
  std::atomic<uint64_t> connections{0};  // HTTP/3 connections set up
  std::atomic<uint64_t> requests{0};
  std::atomic<uint64_t> datagrams_echoed{0};

  struct Seen {
    http3::RequestHead head;
    std::optional<http3::PeerSettings> peer_settings;  // as known when the request arrived
  };
  std::mutex mu;
  std::vector<Seen> seen;        // every request, in order
  std::vector<std::string> ends;  // how each connection ended: the HTTP/3 layer's error (debug form), or
                                  // "NoMoreRequests" for the peer's orderly close, from whichever part saw it first

  std::vector<Seen> requests_seen() {
    std::lock_guard lock(mu);
    return seen;
  }
};

class HelloServer {
 public:
  // Binds `listen` and serves on `io`; `config` must offer ALPN "h3".
  static std::expected<std::unique_ptr<HelloServer>, std::string> start(boost::asio::io_context& io, const common::SocketAddr& listen,
                                                                       std::shared_ptr<const velk_proto::ServerConfig> config);
  common::SocketAddr local_addr() const { return local_; }
  HelloStats& stats() { return *stats_; }
  // Closes the endpoint (code 0, empty reason) and waits until no connection is live.
  boost::asio::awaitable<void> shutdown();
  void release() { endpoint_.reset(); }

 private:
  HelloServer() = default;
  std::optional<velk::QuicEndpoint> endpoint_;
  common::SocketAddr local_;
  std::shared_ptr<HelloStats> stats_ = std::make_shared<HelloStats>();
};

}  // namespace h3_hello
