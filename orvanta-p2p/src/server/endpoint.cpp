/*
 * Opens the UDP and TCP sockets of a server on one port, builds the state they share, and hands
 * callers a reference-counted handle to it. A driver task, started when the endpoint is bound,
 * fills the queue of accepted TCP sockets and applies connection events; poll_accept takes from
 * that queue and from the QUIC endpoint. Shared state sits behind one mutex: methods copy or move
 * out what they need under it, then wake, notify or poll after letting it go. Shutdown goes from
 * close, through the drain waits, to the last counted handle being released, which lets the driver
 * finish once no inbox is left.
 */
#include "orvanta-p2p/server/endpoint.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async/poll_future.hpp"
#include "common/fatal.hpp"
#include "common/log.hpp"
#include "orvanta-p2p/server/endpoint_driver.hpp"
#include "orvanta-p2p/server/incoming.hpp"
#include "orvanta-p2p/server/quic_listener.hpp"
#include "orvanta-p2p/server/socket_options.hpp"
#include "orvanta-p2p/tls/quic_server_config.hpp"

namespace orvanta_p2p::server::endpoint {

namespace asio = boost::asio;
using common::IoError;
using common::log::kv;

namespace {

// How often a listener on port 0 asks UDP for a port whose TCP twin is free.
constexpr int kSharedPortAttempts = 64;

// Owns a raw descriptor until it is handed to Asio.
struct Fd {
  // -1 stands for no descriptor, so the destructor has nothing to close after release().
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Each early return before the hand-over closes the socket through Fd. The IoError is built from
// errno in the return expression itself, before that destructor's close can change errno.
std::expected<asio::ip::tcp::acceptor, IoError> open_tcp_listener(const asio::any_io_executor& executor,
                                                                  const common::SocketAddr& listen) {
  const bool v6 = listen.is_v6();
  Fd sock{::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return std::unexpected(IoError::from_errno(errno));
  if (v6) {
    int off = 0;
    // A failure here is only logged: the listener still opens, though it may then take IPv6
    // clients alone.
    if (::setsockopt(sock.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
      ORV_DEBUG(kLogTarget, "unable to make TCP listener dual-stack", kv("e", IoError::from_errno(errno)));
    }
  }
  int on = 1;
  // Lets a restarted server bind its port while connections of the previous run are still in
  // TIME_WAIT. This must come before bind.
  if (::setsockopt(sock.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return std::unexpected(IoError::from_errno(errno));
  int flags = ::fcntl(sock.fd, F_GETFL);
  if (flags < 0) return std::unexpected(IoError::from_errno(errno));
  // The flags read above are kept and O_NONBLOCK is added to them; the second fcntl is skipped
  // when the bit is already set.
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(sock.fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  sockaddr_storage sa{};
  socklen_t len = listen.to_sockaddr(sa);
  if (::bind(sock.fd, reinterpret_cast<const sockaddr*>(&sa), len) != 0) return std::unexpected(IoError::from_errno(errno));
  if (::listen(sock.fd, kListenBacklog) != 0) return std::unexpected(IoError::from_errno(errno));
  asio::ip::tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), sock.fd, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  // Only after assign has succeeded does the acceptor own the descriptor. Released earlier, it
  // would leak when assign fails; not released at all, it would be closed twice.
  sock.release();
  // O_NONBLOCK on the descriptor is not enough: without this flag Asio's synchronous accept waits
  // for a connection instead of returning would_block. The driver calls that accept while holding
  // the endpoint's mutex and relies on would_block to stop.
  acceptor.non_blocking(true, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  return acceptor;
}

}  // namespace

// Registering a descriptor needs an io_context, which can be had only when the type-erased
// executor wraps exactly that context's executor. For another executor the adopter returned still
// takes ownership: it closes the descriptor and then reports Unsupported.
masque::proxy::SocketAdopter socket_adopter(const asio::any_io_executor& executor) {
  if (const auto* ex = executor.target<asio::io_context::executor_type>()) return masque::proxy::asio_adopter(ex->context());
  return [](int fd) -> masque::proxy::IoResult<std::unique_ptr<velk_udp::DatagramSocket>> {
    ::close(fd);
    return std::unexpected(
        masque::proxy::IoError::make(common::IoErrorKind::Unsupported, "the runtime cannot register UDP sockets"));
  };
}

std::expected<ServerEndpoint, IoError> ServerEndpoint::bind_on(asio::any_io_executor executor, ServerSettings settings,
                                                               common::SocketAddr listen) {
  // Read from settings before they are moved into the call below.
  ServerBudgets budgets = ServerBudgets::create(std::size_t(settings.max_connections));
  return bind_on(std::move(executor), std::move(settings), listen, std::move(budgets));
}

std::expected<ServerEndpoint, IoError> ServerEndpoint::bind_on(asio::any_io_executor executor, ServerSettings settings,
                                                               common::SocketAddr listen, ServerBudgets budgets) {
  // Copied out because settings are moved away before the last uses of the mode.
  const TransportMode mode = settings.transport_mode;
  std::optional<QuicListener> quic;
  std::optional<asio::ip::tcp::acceptor> listener;
  // Both listeners share one port: with port 0 the TCP side takes the port UDP was given. That
  // TCP port may already be held (by the local end of some client connection, say), so then
  // UDP is asked for another port, a bounded number of times.
  const bool any_port = listen.port == 0 && mode == TransportMode::Both;
  // Leaves by break on success or by return on failure. Example with port 0: UDP gets 40001, TCP
  // 40001 is in use, so UDP is closed and attempt 2 asks for a new port; a failure on attempt 64
  // is returned. A fixed port fails on attempt 1.
  for (int attempt = 1;; ++attempt) {
    // Starts again from the requested address, so a retry asks for port 0 and not for the port
    // that just failed.
    common::SocketAddr at = listen;
    if (mode != TransportMode::H2Only) {
      auto runtime = quic_runtime(executor);
      if (!runtime) return std::unexpected(IoError::other("no async runtime found"));
      auto opened = open_quic_listener(std::move(runtime), settings, at, budgets);
      if (!opened) return std::unexpected(opened.error());
      quic.emplace(std::move(*opened));
      at.port = quic->local.port;
    }
    if (mode != TransportMode::H3Only) {
      auto opened = open_tcp_listener(executor, at);
      if (!opened) {
        if (quic) {
          quic->endpoint.close(wire::VarInt(), {});
          quic.reset();
        }
        // Only a port in use is worth another try; an error such as a missing permission would
        // come back for the next port too.
        if (any_port && opened.error().kind == common::IoErrorKind::AddrInUse && attempt < kSharedPortAttempts) continue;
        return std::unexpected(std::move(opened.error()).context(fmt::format("cannot listen on TCP {}", listen_setting(at))));
      }
      listener.emplace(std::move(*opened));
    }
    // From here listen carries the port UDP was given. With HTTP/2 alone no UDP socket has filled
    // it in, so it may still be 0.
    listen = at;
    break;
  }
  tls::SharedTlsServerConfig tls;
  if (mode != TransportMode::H3Only) {
    auto built = tls::build_tls_server_config(settings.cert, settings.key, {"h2"});
    if (!built) {
      // The QUIC endpoint is already open at this point, so a bad certificate or key has to close
      // it before the error is returned.
      if (quic) quic->endpoint.close(wire::VarInt(), {});
      return std::unexpected(built.error());
    }
    tls = std::move(*built);
    // Reached with port 0 only when there is no QUIC side; the kernel's choice is then read back
    // from the TCP listener.
    if (listen.port == 0) {
      boost::system::error_code ec;
      listen.port = listener->local_endpoint(ec).port();
    }
  }
  // The bound port is the one announced in alt-svc when none is configured.
  settings.listen.port = listen.port;

  // Settings are const from here on and shared by pointer, so the port has to be written before
  // this line. Readers may keep the pointer after the mutex is released.
  auto shared_settings = std::make_shared<const ServerSettings>(std::move(settings));
  auto pool = masque_proto::proxy::ProxyEndpointPool::create(shared_settings->listen, shared_settings->proxy_ports.ranges,
                                                             shared_settings->proxy_public_addresses);

  // The registry keeps the sender and the state keeps the receiver, which the driver drains. The
  // driver treats a closed channel as fatal, so the registry must hold its sender for as long as
  // the driver runs.
  auto [event_tx, event_rx] = common::async::unbounded_channel<RoutedEvent>();
  auto shared = std::make_shared<Shared>(ConnectionRegistry(std::move(event_tx)), std::move(event_rx), executor);
  {
    auto& st = shared->state;
    if (listener) st.tcp_listener.emplace(std::move(*listener));
    if (quic) {
      st.quic_endpoint.emplace(std::move(quic->endpoint));
      st.quic_runtime = std::move(quic->runtime);
    }
    st.settings = std::move(shared_settings);
    st.budgets = std::move(budgets);
    st.proxy_pool = std::move(pool);
    st.local_delivery = std::make_shared<masque::proxy::LocalDeliveryRegistry>();
    st.adopt_socket = socket_adopter(executor);
    // Built from the fields assigned just above, so it must stay below them: moved up, it would
    // capture them before they are set.
    st.masque = std::make_shared<const connection::MasqueShared>(
        connection::MasqueShared{st.proxy_pool, st.local_delivery, st.adopt_socket, st.runtime, st.budgets});
    st.h2_tls_config = std::move(tls);
  }
  // The handle returned adds nothing to live_handles, while the clone given to the driver adds
  // one. Example: the driver's clone makes it 1, a caller's clone 2; dropping that clone gives 1,
  // and dropping the returned handle gives 0, which wakes the driver although its own handle still
  // exists.
  ServerEndpoint uncounted(std::move(shared), false);
  spawn_server_endpoint_driver(uncounted.clone());
  return uncounted;
}

asio::awaitable<std::expected<ServerEndpoint, IoError>> ServerEndpoint::bind(ServerSettings settings,
                                                                            common::SocketAddr listen) {
  co_return bind_on(co_await asio::this_coro::executor, std::move(settings), listen);
}

// Takes the endpoint's mutex, so a copy belongs outside a locked scope, as in poll_accept. The
// source must still hold its shared state: a moved-from handle cannot be copied.
ServerEndpoint::ServerEndpoint(const ServerEndpoint& other) : shared_(other.shared_), counted_(true) {
  std::lock_guard lock(shared_->mu);
  ++shared_->state.live_handles;
}

ServerEndpoint& ServerEndpoint::operator=(ServerEndpoint&& other) noexcept {
  // Without this check a self-move would release the handle's own state. The source is left with a
  // null pointer, so its later release counts nothing.
  if (this != &other) {
    release();
    shared_ = std::move(other.shared_);
    counted_ = other.counted_;
  }
  return *this;
}

ServerEndpoint::~ServerEndpoint() { release(); }

void ServerEndpoint::release() {
  if (!shared_) return;
  // Moved out under the lock and woken after it, so that the driver does not start by waiting for
  // this mutex.
  common::async::Waker waker;
  {
    std::lock_guard lock(shared_->mu);
    auto& st = shared_->state;
    // Every release counts down, the uncounted handle's too: the count reaches zero when all
    // handles but one (normally the driver's) are gone.
    if (st.live_handles > 0 && --st.live_handles == 0) waker = std::move(st.driver_waker);
  }
  waker.wake();
  // Comes after the lock's scope because the mutex lives in the shared state: dropping the last
  // reference inside it would destroy a locked mutex.
  shared_.reset();
}

void ServerEndpoint::close(uint64_t code, std::span<const uint8_t> reason) {
  std::vector<common::async::Sender<InboxMessage>> inboxes;
  common::async::Notify accept_notify;
  common::async::Notify closed_notify;
  common::async::Waker waker;
  std::optional<velk::QuicEndpoint> quic;
  {
    auto l = lock();
    auto& st = l.state();
    // Set under the same lock that register_h2 needs. An HTTP/2 connection is therefore either
    // registered already, and its inbox is among those copied below, or it finds closing set and
    // is refused.
    st.closing = true;
    st.tcp_listener.reset();
    st.pending_h2.clear();  // closes every queued socket
    if (st.quic_endpoint) quic.emplace(*st.quic_endpoint);
    inboxes = st.registry.h2_inboxes();
    accept_notify = st.accept_notify;
    closed_notify = st.closed_notify;
    waker = st.driver_waker;
  }
  for (auto& tx : inboxes) tx.send(InboxMessage{InboxMessage::Kind::Close, {}});
  inboxes.clear();
  accept_notify.notify_waiters();
  closed_notify.notify_waiters();
  waker.wake();
  // Every QUIC connection closes with the same application code and reason; pending accepts end.
  if (quic) quic->close(wire::VarInt::from_u64_unchecked(code), reason);
}

// Credentials are loaded and parsed without the lock, so accepting goes on meanwhile. Each side's
// new configuration is installed only after it was built without error.
std::expected<void, IoError> ServerEndpoint::reload_tls() {
  std::shared_ptr<const ServerSettings> settings;
  std::optional<velk::QuicEndpoint> quic;
  {
    auto l = lock();
    settings = l->settings;
    if (l->quic_endpoint) quic.emplace(*l->quic_endpoint);
  }
  if (settings->transport_mode != TransportMode::H2Only && quic) {
    // Only the credentials change: the token key and the logs of used tokens stay, so that a
    // client sent a Retry just before the reload gets in with its token after it.
    auto crypto = tls::build_quic_crypto_config(settings->cert, settings->key);
    if (!crypto) return std::unexpected(crypto.error());
    quic->set_server_crypto(std::move(*crypto));
  }
  tls::SharedTlsServerConfig next;
  if (settings->transport_mode != TransportMode::H3Only) {
    auto built = tls::build_tls_server_config(settings->cert, settings->key, {"h2"});
    if (!built) return std::unexpected(built.error());
    next = std::move(*built);
  }
  auto l = lock();
  // Sockets already queued keep the configuration they were accepted with; the driver copies this
  // pointer into each new entry. In HTTP/3-only mode the pointer stored is empty.
  l->h2_tls_config = std::move(next);
  return {};
}

bool ServerEndpoint::is_closing() const { return lock()->closing; }

std::pair<std::size_t, std::size_t> ServerEndpoint::proxy_port_usage() const {
  auto l = lock();
  if (!l->proxy_pool) return {0, 0};
  return l->proxy_pool->usage();
}

bool ServerEndpoint::masque_disabled() const { return lock()->settings->disable_masque_tunneling; }

std::shared_ptr<const ServerSettings> ServerEndpoint::settings() const { return lock()->settings; }

// The caller passes its held lock, which makes the closing check and the registration one step
// that close() cannot come between.
std::expected<H2Registration, PeerConnectionError> ServerEndpoint::register_h2(Locked& locked, const PubKey& pk,
                                                                              const common::IpAddr& source) {
  auto& st = locked.state();
  if (st.closing) return std::unexpected(PeerConnectionError(PeerConnectionError::ConnectionClosed{}));
  PeerHandleId id = PeerHandleId::next();
  auto inbox = st.registry.register_connection(id, pk, true);
  return H2Registration{{id, source, std::move(inbox), st.registry.event_sender(), st.settings, st.masque}, st.runtime};
}

H3Registration ServerEndpoint::register_h3(Locked& locked, const PubKey& pk, const common::IpAddr& source) {
  auto& st = locked.state();
  // From the same counter as HTTP/2 registrations: the registry keys both kinds by it.
  PeerHandleId id = PeerHandleId::next();
  auto inbox = st.registry.register_connection(id, pk, false);
  return H3Registration{{id, source, std::move(inbox), st.registry.event_sender(), st.settings, st.masque},
                        st.quic_runtime};
}

// The outer optional is empty while there is nothing yet. An outer value holding an empty inner
// one means accepting has ended; otherwise the inner value is the connection. The wait object
// carries registrations between calls, so one accept must keep passing the same one.
std::optional<std::optional<incoming::IncomingConnection>> ServerEndpoint::poll_accept(
    AcceptWait& wait, const common::async::Waker& waker) const {
  using Accepted = std::optional<incoming::IncomingConnection>;
  for (;;) {
    std::optional<PendingH2Connection> entry;
    std::optional<velk::QuicEndpoint> quic;
    bool closing = false;
    bool h3_only = false;
    common::async::Waker driver;
    {
      auto l = lock();
      auto& st = l.state();
      closing = st.closing;
      h3_only = st.settings->transport_mode == TransportMode::H3Only;
      if (!st.pending_h2.empty()) {
        entry.emplace(std::move(st.pending_h2.front()));
        st.pending_h2.pop_front();
        // Taken only when an entry leaves the queue: the driver stops accepting while the queue is
        // full and needs a wake to resume.
        driver = st.driver_waker;
      } else {
        if (st.quic_endpoint) quic.emplace(*st.quic_endpoint);
        // Registered under the endpoint's lock: a connection queued after this check notifies it.
        if (!closing && !h3_only && !wait.waiter) wait.waiter.emplace(st.accept_notify.waiter());
      }
    }
    if (entry) {
      wait.waiter.reset();
      // The queue has room again: let the driver accept more.
      driver.wake();
      return Accepted(incoming::IncomingConnection{incoming::IncomingH2{std::move(*entry), clone()}});
    }
    // The QUIC side: an attempt, the end of accepting, or nothing yet.
    auto poll_quic = [&]() -> std::optional<Accepted> {
      auto r = quic->poll_accept(wait.quic, waker);
      if (!r) return std::nullopt;
      if (!*r) return Accepted{};
      // Read before the attempt is moved into the result below.
      common::SocketAddr remote = (*r)->remote_address();
      incoming::IncomingH3 h3{std::nullopt, remote, clone()};
      h3.attempt.emplace(std::move(**r));
      return Accepted(incoming::IncomingConnection{std::move(h3)});
    };
    // With no HTTP/2 connection left to wait for, QUIC alone decides, including when accepting
    // ends.
    if (quic && (closing || h3_only)) return poll_quic();
    if (!quic && closing) return Accepted{};
    wait.quic_first = !wait.quic_first;
    if (quic && wait.quic_first) {
      if (auto r = poll_quic()) return r;
    }
    // A waiter exists here: the closing and HTTP/3-only cases have returned, and in the remaining
    // ones it was registered under the lock. Whichever side goes first, both are polled before the
    // function reports nothing yet, so either one can wake the task.
    if (wait.waiter->poll(waker)) {
      wait.waiter.reset();  // notified: look again
      continue;
    }
    if (quic && !wait.quic_first) return poll_quic();
    return std::nullopt;
  }
}

asio::awaitable<std::optional<incoming::IncomingConnection>> ServerEndpoint::accept() const {
  AcceptWait wait;
  co_return co_await common::async::poll_future<std::optional<incoming::IncomingConnection>>(
      [&](const common::async::Waker& w) { return poll_accept(wait, w); });
}

// Yields true or nothing, never false. The waiter is registered under the lock the driver holds
// while it applies events and notifies, so a connection ending after the check is not missed.
std::optional<bool> ServerEndpoint::poll_connections_closed(DrainWait& wait, const common::async::Waker& waker) const {
  for (;;) {
    {
      auto l = lock();
      if (l->registry.h2_empty()) return true;
      if (!wait.waiter) wait.waiter.emplace(l->closed_notify.waiter());
    }
    if (!wait.waiter->poll(waker)) return std::nullopt;
    // A notification is only a hint, since close() sends one while connections may remain: the
    // registry is checked again with a fresh waiter.
    wait.waiter.reset();
  }
}

// The handle is taken by value so that it lives in the coroutine's frame. While it is held it
// keeps the driver running, and the driver is what removes ended connections from the registry.
asio::awaitable<void> ServerEndpoint::wait_connections_closed(ServerEndpoint counted) {
  DrainWait wait;
  co_await common::async::poll_future<bool>(
      [&](const common::async::Waker& w) { return counted.poll_connections_closed(wait, w); });
}

asio::awaitable<bool> ServerEndpoint::wait_drained(common::Instant deadline) const {
  std::optional<velk::QuicEndpoint> quic;
  {
    auto l = lock();
    if (l->quic_endpoint) quic.emplace(*l->quic_endpoint);
  }
  // Held until the wait is over, to keep the driver applying events.
  ServerEndpoint counted = clone();
  DrainWait drain;
  velk::WaitSlot idle_slot;
  common::async::PollTimer timer(co_await asio::this_coro::executor);
  bool idle = !quic;
  bool closed = false;
  co_return co_await common::async::poll_future<bool>([&](const common::async::Waker& w) -> std::optional<bool> {
    // Each result is remembered, so a side that has finished is not polled again. The deadline is
    // looked at last: a drain that completes just as the timer expires still returns true.
    if (!idle) idle = quic->poll_wait_idle(idle_slot, w);
    if (!closed) closed = counted.poll_connections_closed(drain, w).has_value();
    if (idle && closed) return true;
    if (timer.poll(deadline, w)) return false;
    return std::nullopt;
  });
}

std::size_t ServerEndpoint::connections_left() const {
  std::optional<velk::QuicEndpoint> quic;
  std::size_t h2 = 0;
  {
    auto l = lock();
    if (l->quic_endpoint) quic.emplace(*l->quic_endpoint);
    h2 = l->registry.h2_count();
  }
  // The QUIC count is taken after the lock is released, so the sum is not a snapshot of one
  // moment.
  return h2 + (quic ? quic->live_connections() : 0);
}

}  // namespace orvanta_p2p::server::endpoint
