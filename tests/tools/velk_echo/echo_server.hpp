#pragma once
// A small application over velk for tests and manual checks: a QUIC endpoint whose connections
// echo what they receive. ALPN "echo": every bidirectional stream is echoed on itself, every
// unidirectional stream on a new unidirectional stream, every datagram as a datagram; a stream
// the peer resets is reset back with the same code. ALPN "bulk": a bidirectional stream carrying
// an 8-byte big-endian count is answered with that many bytes.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "common/socket_addr.hpp"
#include "velk-proto/config.hpp"
#include "velk/endpoint.hpp"

namespace velk_echo {

struct EchoOptions {
  uint64_t idle_timeout_ms = 30000;
  std::vector<std::string> alpn = {"echo", "bulk"};
  // Off: connections are only accepted and handed to `on_established` (tests drive them).
  bool application = true;
};

// The server configuration from a PEM certificate chain and key.
std::expected<std::shared_ptr<const velk_proto::ServerConfig>, std::string> server_config_from_files(
    const std::string& cert_path, const std::string& key_path, const EchoOptions& opts);
// The same with a fresh self-signed certificate.
std::shared_ptr<const velk_proto::ServerConfig> server_config_self_signed(const EchoOptions& opts);
// A bound UDP socket (dual-stack for the unspecified IPv6 address).
std::expected<int, std::string> bind_udp(const common::SocketAddr& addr);
// A velk endpoint on a new UDP socket bound to `listen`, driven on `io`.
std::expected<velk::QuicEndpoint, std::string> bind_endpoint(boost::asio::io_context& io, const common::SocketAddr& listen,
                                                             std::shared_ptr<const velk_proto::ServerConfig> config);

struct EchoStats {
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> established{0};
  std::atomic<uint64_t> ended{0};
  std::atomic<uint64_t> stream_bytes{0};
  std::atomic<uint64_t> datagrams{0};
  std::atomic<uint64_t> resets_seen{0};
};

class EchoServer {
 public:
  // Binds `listen`, starts the endpoint and the accept loop on `io`.
  static std::expected<std::unique_ptr<EchoServer>, std::string> start(boost::asio::io_context& io, const common::SocketAddr& listen,
                                                                      std::shared_ptr<const velk_proto::ServerConfig> config,
                                                                      EchoOptions opts = {});
  velk::QuicEndpoint& endpoint() { return *endpoint_; }
  common::SocketAddr local_addr() const { return local_; }
  EchoStats& stats() { return *stats_; }
  // Called with every connection once its handshake completed (tests look at it or close it).
  void on_established(std::function<void(const velk::QuicConnection&)> f) { *hook_ = std::move(f); }
  // QuicEndpoint::close(0, "") and the wait until no connection is live.
  boost::asio::awaitable<void> shutdown();
  // Ends the endpoint handle held by the server (the accept loop keeps its own until accept ends).
  void release() { endpoint_.reset(); }

 private:
  EchoServer() = default;
  std::optional<velk::QuicEndpoint> endpoint_;
  common::SocketAddr local_;
  std::shared_ptr<EchoStats> stats_ = std::make_shared<EchoStats>();
  std::shared_ptr<std::function<void(const velk::QuicConnection&)>> hook_ =
      std::make_shared<std::function<void(const velk::QuicConnection&)>>();
};

}  // namespace velk_echo
