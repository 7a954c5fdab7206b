#pragma once
// A QUIC endpoint on one UDP socket: one driver task receives datagrams in batches, routes them to
// connections, queues new attempts for `accept` and answers packets of no connection. The server
// accepts or refuses each attempt (`QuicIncoming`), closes the endpoint at shutdown and waits
// until no connection is live.
#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "common/socket_addr.hpp"
#include "velk-proto/config.hpp"
#include "velk/connection.hpp"
#include "velk/runtime.hpp"
#include "velk/wait.hpp"

namespace velk {

struct EndpointInner;
class QuicIncoming;

class QuicEndpoint {
 public:
  // Spawns the endpoint's driver task. Fails only when the socket's local address cannot be read.
  static IoResult<QuicEndpoint> create(std::shared_ptr<const velk_proto::EndpointConfig> config,
                                       std::shared_ptr<const velk_proto::ServerConfig> server_config,
                                       std::unique_ptr<DatagramSocket> socket, std::shared_ptr<RuntimeBinding> runtime);

  QuicEndpoint(const QuicEndpoint& o);
  QuicEndpoint(QuicEndpoint&& o) noexcept : inner_(std::move(o.inner_)), runtime_(std::move(o.runtime_)) {}
  QuicEndpoint& operator=(QuicEndpoint o) noexcept {
    std::swap(inner_, o.inner_);
    std::swap(runtime_, o.runtime_);
    return *this;
  }
  // Dropping the last handle closes nothing: live connections keep the driver running.
  ~QuicEndpoint() { release(); }

  // Attempts that arrive later are judged with the new configuration (none: refused).
  void set_server_config(std::shared_ptr<const velk_proto::ServerConfig> server_config);
  // Serves other credentials from now on, keeping the rest of the server configuration (its token
  // key and the logs of used tokens above all: see `ServerConfig::with_new_crypto`); false, and
  // nothing changed, when the endpoint serves no configuration.
  bool set_server_crypto(std::shared_ptr<const velk_proto::crypto::CryptoServerConfig> crypto);
  // Closes every connection with the application code and reason, refuses attempts from now on
  // and ends `accept` once the queued attempts are taken. May be called again.
  void close(wire::VarInt code, std::span<const uint8_t> reason);
  // The next attempt; ready with none once the endpoint is closed and its queue empty, or when
  // the driver is gone.
  std::optional<std::optional<QuicIncoming>> poll_accept(WaitSlot& slot, const Waker& waker);
  // Ready once no accepted connection is live (live: accepted and not yet draining).
  bool poll_wait_idle(WaitSlot& slot, const Waker& waker);

  IoResult<common::SocketAddr> local_addr() const;
  const std::shared_ptr<RuntimeBinding>& runtime() const { return runtime_; }
  std::size_t live_connections() const;

 private:
  friend struct EndpointInspector;  // tests look at the record
  QuicEndpoint(std::shared_ptr<EndpointInner> inner, std::shared_ptr<RuntimeBinding> runtime)
      : inner_(std::move(inner)), runtime_(std::move(runtime)) {}
  void release();

  std::shared_ptr<EndpointInner> inner_;
  std::shared_ptr<RuntimeBinding> runtime_;
};

// A connection attempt handed out by accept. Dropping it undecided refuses it.
class QuicIncoming {
 public:
  QuicIncoming(QuicIncoming&& o) noexcept;
  QuicIncoming& operator=(QuicIncoming&&) = delete;
  QuicIncoming(const QuicIncoming&) = delete;
  ~QuicIncoming();

  // Where the attempt came from: the address its place among the connections was taken for.
  common::SocketAddr remote_address() const;
  std::expected<PendingConnection, ConnectionError> accept();
  // Answers with CONNECTION_CLOSE (CONNECTION_REFUSED).
  void refuse();

 private:
  friend class QuicEndpoint;
  QuicIncoming(std::shared_ptr<EndpointInner> inner, velk_proto::Incoming incoming);
  void settle();
  void release();

  std::shared_ptr<EndpointInner> inner_;
  std::optional<velk_proto::Incoming> incoming_;
};

}  // namespace velk
