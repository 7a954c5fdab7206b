// GCC 12 reports moves of the events' variant out of the channel as possibly uninitialised
// (the inactive alternatives); the warning is a known false positive for std::variant.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "orvanta-p2p/server/endpoint_driver.hpp"

#include <boost/asio/error.hpp>

#include "common/async/poll_task.hpp"
#include "common/fatal.hpp"
#include "common/log.hpp"
#include "orvanta-p2p/server/socket_options.hpp"

namespace orvanta_p2p::server::endpoint {

namespace asio = boost::asio;
using common::log::kv;

ServerEndpointDriver::~ServerEndpointDriver() {
  if (!endpoint_.shared_) return;
  auto l = endpoint_.lock();
  l->driver_stopped = true;
  // Dropping the senders ends every connection's inbox.
  l->registry.clear_inboxes();
}

bool ServerEndpointDriver::accept_step(ServerEndpointState& st, const common::async::Waker& self) {
  if (st.accept_retry) {
    if (!st.accept_retry_timer->poll(*st.accept_retry, self)) return false;
    st.accept_retry.reset();
  }
  if (!st.tcp_listener) return false;
  if (st.pending_h2.size() >= kMaxPendingH2) {
    ORV_TRACE(kLogTarget, "H2 accept backpressured: pending incoming queue is full", kv("pending_h2", st.pending_h2.size()),
              kv("max_pending_h2", kMaxPendingH2));
    return false;
  }
  // The driver runs for every event of every connection: it tries the listener only when the
  // listener has shown a connection since its last empty accept.
  if (!st.accept_ready) return false;
  asio::ip::tcp::socket socket(st.runtime);
  asio::ip::tcp::endpoint peer;
  boost::system::error_code ec;
  st.tcp_listener->accept(socket, peer, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    st.accept_ready = false;
    if (!st.accept_wait_armed) {
      st.accept_wait_armed = true;
      std::weak_ptr<ServerEndpoint::Shared> weak = endpoint_.shared_;
      st.tcp_listener->async_wait(asio::socket_base::wait_read, [weak](const boost::system::error_code&) {
        auto shared = weak.lock();
        if (!shared) return;
        common::async::Waker waker;
        {
          std::lock_guard lock(shared->mu);
          shared->state.accept_wait_armed = false;
          shared->state.accept_ready = true;
          waker = shared->state.driver_waker;
        }
        waker.wake();
      });
    }
    return false;
  }
  if (ec) {
    const auto now = common::Instant::now();
    static constexpr std::string_view kAcceptFailed = "TCP accept failed, retrying after backoff";
    if (st.accept_error_log.admit(common::log::Level::Warn, kLogTarget, kAcceptFailed, now)) {
      ORV_WARN(kLogTarget, kAcceptFailed, kv("error", common::IoError::from_errno(ec.value())));
    }
    st.accept_retry = now + kAcceptRetryDelay;
    if (!st.accept_retry_timer) st.accept_retry_timer.emplace(st.runtime);
    // The first poll arms the timer; an already expired deadline means: run again at once.
    return st.accept_retry_timer->poll(*st.accept_retry, self);
  }
  // The peer's address is the connection's source for its life: one the kernel did not give (a
  // family the listener cannot accept) could not be counted, so that connection is closed.
  const auto peer_addr = common::SocketAddr::from_sockaddr(peer.data(), peer.size());
  if (!peer_addr) return true;  // the socket closes here
  const common::SocketAddr remote = *peer_addr;
  ORV_TRACE(kLogTarget, "accepted TCP connection", kv("remote_addr", remote));
  // Past the connection limit, or from a source holding its share once the limit's open part is
  // taken, the connection is closed at once, before TLS: it keeps nothing. It takes its place in
  // the limit only once its peer has proven its key; until then it holds one among the TLS
  // handshakes in progress, whose own limit closes it here when it has none.
  const common::Instant now = common::Instant::now();
  if (!st.budgets.connections->admits(remote)) {
    st.budgets.connections->refuse(remote, now);
    ORV_DEBUG(kLogTarget, "closing TCP connection: no room among the connections", kv("remote_addr", remote));
    return true;  // the socket closes here
  }
  // Its peer counts as heard from the first byte the kernel holds for it, not the first the
  // server reads: a ClientHello that came with the end of the TCP handshake shows a peer that is
  // there while its connection waits for its set-up to run.
  common::HandshakePlace handshake =
      st.budgets.tls_handshakes->take(remote, now, /*heard=*/peer_bytes_waiting(socket.native_handle()));
  if (!handshake) {
    ORV_DEBUG(kLogTarget, "closing TCP connection: no room among the TLS handshakes", kv("remote_addr", remote));
    return true;
  }
  if (auto r = set_accepted_tcp_options(socket.native_handle()); !r) {
    ORV_WARN(kLogTarget, "accepted H2 TCP connection without its configured socket options", kv("remote_addr", remote),
             kv("error", r.error()));
  }
  if (!st.h2_tls_config) {
    ORV_WARN(kLogTarget, "accepted TCP connection without active H2 TLS acceptor");
    return false;  // the socket closes here
  }
  st.pending_h2.push_back(
      PendingH2Connection{std::move(socket), remote, now, st.h2_tls_config, std::move(handshake)});
  st.accept_notify.notify_one();
  return true;
}

bool ServerEndpointDriver::poll(const common::async::Waker& self) {
  auto l = endpoint_.lock();
  auto& st = l.state();
  if (!st.driver_waker) st.driver_waker = self;
  bool again = accept_step(st, self);

  std::size_t applied = 0;
  while (applied < kEventsPerPoll) {
    auto next = st.event_rx.poll_recv(self);
    if (!next) break;
    if (!*next) common::fatal("EndpointInner owns one sender");
    ++applied;
    if (st.registry.apply(std::move(**next))) st.closed_notify.notify_waiters();
  }
  if (applied == kEventsPerPoll) again = true;

  if (st.live_handles == 0 && st.registry.inboxes_empty()) return true;
  l.unlock();
  if (again) self.wake();
  return false;
}

void spawn_server_endpoint_driver(ServerEndpoint counted) {
  auto executor = counted.lock()->runtime;
  auto driver = std::make_shared<ServerEndpointDriver>(std::move(counted));
  common::async::PollTask::spawn(std::move(executor), [driver](const common::async::Waker& self) { return driver->poll(self); });
}

}  // namespace orvanta_p2p::server::endpoint
