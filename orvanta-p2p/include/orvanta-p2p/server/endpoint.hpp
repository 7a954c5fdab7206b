#pragma once
// The server endpoint: the listeners, the queue of accepted TCP connections, the registrations
// of peer connections with their signalling routes, and close and drain. All state sits in one
// record behind one mutex; `ServerEndpoint` is a handle on it.
//
// Handles: the one `bind` returns is not counted; copies are counted in `live_handles`. The
// endpoint driver holds a counted handle and finishes once it is the last one and no
// connection is registered any more.
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/async/notify.hpp"
#include "common/async/poll_timer.hpp"
#include "common/io_error.hpp"
#include "common/log_budget.hpp"
#include "common/socket_addr.hpp"
#include "masque-proto/proxy/pool.hpp"
#include "masque/proxy/delivery.hpp"
#include "masque/proxy/io.hpp"
#include "orvanta-p2p/server/budgets.hpp"
#include "orvanta-p2p/server/config.hpp"
#include "orvanta-p2p/server/connection/error.hpp"
#include "orvanta-p2p/server/connection/masque_shared.hpp"
#include "orvanta-p2p/server/connection/peer_record.hpp"
#include "orvanta-p2p/server/pending_h2.hpp"
#include "orvanta-p2p/server/registry.hpp"
#include "orvanta-p2p/tls/server_config.hpp"
#include "velk/endpoint.hpp"
#include "velk/runtime.hpp"

namespace orvanta_p2p::server::incoming {
struct IncomingConnection;
}

namespace orvanta_p2p::server::endpoint {

using connection::PeerConnectionError;

inline constexpr std::size_t kMaxPendingH2 = 64;
inline constexpr common::Duration kAcceptRetryDelay = std::chrono::milliseconds(50);
inline constexpr std::size_t kEventsPerPoll = 160;

struct ServerEndpointState {
  std::optional<boost::asio::ip::tcp::acceptor> tcp_listener;  // absent in h3-only mode and after close
  std::deque<PendingH2Connection> pending_h2;
  std::shared_ptr<const ServerSettings> settings;
  // The server's budgets and its connection limit, for the server's life (reloads keep them).
  ServerBudgets budgets;
  // The MASQUE proxy's ports, built once and shared by all connections; the status report
  // reads its usage.
  std::shared_ptr<masque_proto::proxy::ProxyEndpointPool> proxy_pool;
  // Tunnel-to-tunnel delivery, shared by all connections like the pool.
  std::shared_ptr<masque::proxy::LocalDeliveryRegistry> local_delivery;
  // Hands each tunnel's bound UDP socket to the runtime.
  masque::proxy::SocketAdopter adopt_socket;
  // The same parts with the runtime, as every connection holds them: one record for all.
  std::shared_ptr<const connection::MasqueShared> masque;
  common::async::Notify accept_notify;  // one waiter per queued connection; all on close
  common::async::Notify closed_notify;  // all waiters when no HTTP/2 connection is left; all on close
  // The QUIC side: absent in h2-only mode.
  std::optional<velk::QuicEndpoint> quic_endpoint;
  std::shared_ptr<velk::RuntimeBinding> quic_runtime;
  ConnectionRegistry registry;
  common::async::Receiver<RoutedEvent> event_rx;  // read only by the driver
  boost::asio::any_io_executor runtime;
  tls::SharedTlsServerConfig h2_tls_config;  // null in h3-only mode
  std::optional<common::Instant> accept_retry;  // accepting pauses until then after an accept error
  std::optional<common::async::PollTimer> accept_retry_timer;
  // A descriptor limit can fail every retry for as long as it holds: its warning is rationed.
  common::log::LogBudget accept_error_log;
  bool accept_wait_armed = false;  // a readiness wait on the listener is outstanding
  bool accept_ready = true;        // the listener may hold a connection: accept() is worth a try
  common::async::Waker driver_waker;
  uint64_t live_handles = 0;
  bool driver_stopped = false;
  bool closing = false;

  ServerEndpointState(ConnectionRegistry reg, common::async::Receiver<RoutedEvent> rx, boost::asio::any_io_executor ex)
      : registry(std::move(reg)), event_rx(std::move(rx)), runtime(std::move(ex)) {}
};

// What a registered HTTP/2 connection gets: what every record is made from (its id, its inbox, a
// sender for its events, the settings, the MASQUE parts shared by all connections) and the
// runtime to spawn its driver on.
struct H2Registration {
  connection::PeerRegistration peer;
  boost::asio::any_io_executor runtime;
};

// What a registered HTTP/3 connection gets: as for HTTP/2, with the QUIC layer's runtime (its
// driver task runs there).
struct H3Registration {
  connection::PeerRegistration peer;
  std::shared_ptr<velk::RuntimeBinding> runtime;
};

// The adopter of the runtime behind `executor`: proxy sockets need an io_context; any other
// kind of runtime refuses them (the tunnel is then answered 503).
masque::proxy::SocketAdopter socket_adopter(const boost::asio::any_io_executor& executor);

class ServerEndpoint {
  struct Shared {
    std::mutex mu;
    ServerEndpointState state;
    template <typename... A>
    explicit Shared(A&&... a) : state(std::forward<A>(a)...) {}
  };

 public:
  // The state under the endpoint's mutex.
  class Locked {
   public:
    ServerEndpointState& state() { return *state_; }
    ServerEndpointState* operator->() { return state_; }
    void unlock() { lock_.unlock(); }

   private:
    friend class ServerEndpoint;
    explicit Locked(Shared& s) : lock_(s.mu), state_(&s.state) {}
    std::unique_lock<std::mutex> lock_;
    ServerEndpointState* state_;
  };

  // Opens the listeners the transport mode asks for (UDP and TCP on one port in mode both), builds
  // the TLS configurations and the server's budgets (at their usual sizes, with `max_connections`
  // places, unless given) and spawns the endpoint driver on the calling coroutine's executor.
  // QUIC needs an io_context behind the executor.
  static boost::asio::awaitable<std::expected<ServerEndpoint, common::IoError>> bind(ServerSettings settings,
                                                                                    common::SocketAddr listen);
  static std::expected<ServerEndpoint, common::IoError> bind_on(boost::asio::any_io_executor executor,
                                                                ServerSettings settings, common::SocketAddr listen);
  static std::expected<ServerEndpoint, common::IoError> bind_on(boost::asio::any_io_executor executor,
                                                                ServerSettings settings, common::SocketAddr listen,
                                                                ServerBudgets budgets);

  ServerEndpoint(const ServerEndpoint& other);  // a counted handle
  ServerEndpoint(ServerEndpoint&& other) noexcept : shared_(std::move(other.shared_)), counted_(other.counted_) {}
  ServerEndpoint& operator=(const ServerEndpoint&) = delete;
  ServerEndpoint& operator=(ServerEndpoint&& other) noexcept;
  ~ServerEndpoint();

  ServerEndpoint clone() const { return ServerEndpoint(*this); }
  Locked lock() const { return Locked(*shared_); }

  // Stops accepting, drops the queued connections, tells every registered HTTP/2 connection to
  // close and wakes every accept and drain waiter.
  void close(uint64_t code, std::span<const uint8_t> reason);
  // Builds new TLS configurations (QUIC and HTTP/2, as the mode has them) from the configured
  // files and installs them for connections accepted from now on. A QUIC configuration installed
  // before an HTTP/2 failure stays.
  std::expected<void, common::IoError> reload_tls();
  bool is_closing() const;
  std::pair<std::size_t, std::size_t> proxy_port_usage() const;
  bool masque_disabled() const;
  // The settings the endpoint runs with; `listen` holds the bound port when 0 was configured.
  std::shared_ptr<const ServerSettings> settings() const;

  // Registration of an authenticated HTTP/2 connection admitted from `source` (the caller holds
  // the lock). Refused with ConnectionClosed once the endpoint is closing.
  static std::expected<H2Registration, PeerConnectionError> register_h2(Locked& locked, const PubKey& pk,
                                                                        const common::IpAddr& source);
  // Registration of an authenticated HTTP/3 connection admitted from `source` (the caller holds
  // the lock and builds the connection's record under it): no closing check (the QUIC endpoint
  // closes its connections) and no place in the drain set (the QUIC endpoint's idle wait covers it).
  static H3Registration register_h3(Locked& locked, const PubKey& pk, const common::IpAddr& source);

  // The accept side of the main loop. State kept between polls of one accept operation.
  struct AcceptWait {
    std::optional<common::async::Notify::Waiter> waiter;
    velk::WaitSlot quic;
    bool quic_first = false;  // alternates, so that neither side starves the other
  };
  // Outer nullopt: nothing yet (the waker is registered). Inner nullopt: accepting has ended.
  std::optional<std::optional<incoming::IncomingConnection>> poll_accept(AcceptWait& wait,
                                                                         const common::async::Waker& waker) const;
  boost::asio::awaitable<std::optional<incoming::IncomingConnection>> accept() const;

  // Poll form of the wait for the registered HTTP/2 connections to end: true once none is
  // registered, otherwise nullopt with the waker registered.
  struct DrainWait {
    std::optional<common::async::Notify::Waiter> waiter;
  };
  std::optional<bool> poll_connections_closed(DrainWait& wait, const common::async::Waker& waker) const;
  // Completes once no HTTP/2 connection is registered any more and no QUIC connection is live
  // (true), or at `deadline` (false).
  boost::asio::awaitable<bool> wait_drained(common::Instant deadline) const;
  // The connections a drain still waits for: HTTP/2 ones registered and QUIC ones live.
  std::size_t connections_left() const;
  static boost::asio::awaitable<void> wait_connections_closed(ServerEndpoint counted);

  bool same_endpoint(const ServerEndpoint& other) const { return shared_ == other.shared_; }
  bool counted() const { return counted_; }

 private:
  ServerEndpoint(std::shared_ptr<Shared> shared, bool counted) : shared_(std::move(shared)), counted_(counted) {}
  void release();
  friend class ServerEndpointDriver;

  std::shared_ptr<Shared> shared_;
  bool counted_ = false;
};

}  // namespace orvanta_p2p::server::endpoint
