/*
 * Keeps the state of one HTTP/2 peer behind a lock and makes sure it is ended only once, with one
 * recorded reason. Handles, the driver and waiting coroutines share that state. Dropping the last
 * handle, an explicit close and a failed response all lead through shutdown, which tears the state
 * down under the lock, and then publish, which tells those waiting on the close channel. Callers
 * of shutdown must check close_reason first, because shutdown does not.
 */
#include "orvanta-p2p/server/connection/h2_peer_connection.hpp"

#include <unistd.h>

#include "common/async/poll_future.hpp"
#include "common/fatal.hpp"
#include "common/log.hpp"
#include "orvanta-p2p/server/connection/claim_wait.hpp"

namespace orvanta_p2p::server::connection::h2 {

using common::async::Waker;
using common::log::kv;
using proto::server::connection::PeerEvent;

namespace {
// The parts left empty get stand-ins.
std::shared_ptr<const MasqueShared> filled(MasqueShared m, const ServerSettings& settings) {
  if (!m.pool) m.pool = masque_proto::proxy::ProxyEndpointPool::from_ports(settings.listen.ip, {}, {});
  if (!m.delivery) m.delivery = std::make_shared<masque::proxy::LocalDeliveryRegistry>();
  if (!m.adopt) {
    m.adopt = [](int fd) -> masque::proxy::IoResult<std::unique_ptr<velk_udp::DatagramSocket>> {
      ::close(fd);
      return std::unexpected(masque::proxy::IoError::make(common::IoErrorKind::Unsupported, "no runtime for UDP sockets"));
    };
  }
  return std::make_shared<const MasqueShared>(std::move(m));
}
}  // namespace

H2PeerState::H2PeerState(PubKey pk, SharedSettings settings, std::unique_ptr<H2ServerConnection> conn,
                         std::shared_ptr<const MasqueShared> shared)
    : protocol(pk, std::move(settings)), connection(std::move(conn)), masque(std::move(shared)) {
  // A complete set is shared as it is. If a part is empty, a copy is filled in, so the caller's
  // const object stays untouched; a null pointer counts as a set with every part empty.
  if (!masque || !masque->pool || !masque->delivery || !masque->adopt) {
    masque = filled(masque ? *masque : MasqueShared{}, *protocol.settings);
  }
}

// Builds the tunnel state on first use, so a peer that opens no tunnel carries none and shutdown
// has to test for null.
H2TunnelState& H2PeerState::made_tunnels() {
  if (!tunnel_state) {
    tunnel_state = std::make_unique<H2TunnelState>(H2TunnelState{
        masque_proto::proxy::ProxyConnection(protocol.settings->target_policy, protocol.settings->local_delivery), {}});
  }
  return *tunnel_state;
}

std::shared_ptr<H2PeerConnection> H2PeerConnection::create(PubKey peer_key, std::optional<common::IpAddr> local_ip,
                                                           common::SocketAddr remote_address,
                                                           std::unique_ptr<H2ServerConnection> connection,
                                                           SharedSettings settings, PeerHandleId stable_id,
                                                           std::shared_ptr<const MasqueShared> masque) {
  // The object has to live in a shared_ptr, since clone_handle calls shared_from_this.
  return std::make_shared<H2PeerConnection>(Tag{}, peer_key, local_ip, remote_address, std::move(connection),
                                            std::move(settings), stable_id, std::move(masque));
}

std::shared_ptr<H2PeerConnection> H2PeerConnection::create(PubKey peer_key, std::optional<common::IpAddr> local_ip,
                                                           common::SocketAddr remote_address,
                                                           std::unique_ptr<H2ServerConnection> connection,
                                                           SharedSettings settings, PeerHandleId stable_id,
                                                           MasqueShared masque) {
  // Has to run before settings is moved in the call below, because it reads the listen address
  // through it.
  auto shared = filled(std::move(masque), *settings);
  return create(peer_key, local_ip, remote_address, std::move(connection), std::move(settings), stable_id,
                std::move(shared));
}

// The close channel starts out holding null, which poll_closed takes to mean that the peer is
// still open.
H2PeerConnection::H2PeerConnection(Tag, PubKey pk, std::optional<common::IpAddr> lip, common::SocketAddr remote,
                                   std::unique_ptr<H2ServerConnection> connection, SharedSettings settings,
                                   PeerHandleId sid, std::shared_ptr<const MasqueShared> masque)
    : peer_key(pk),
      remote_address(remote),
      local_ip(lip),
      stable_id(sid.value),
      state_(pk, std::move(settings), std::move(connection), std::move(masque)),
      close_tx_(common::async::watch_channel<SharedCloseReason>(nullptr).first) {}

// Swaps id, event sender and inbox during one hold of the lock, so nobody who takes the lock sees
// the new id with the old channels.
void H2PeerConnection::attach(PeerHandleId id, common::async::Sender<RoutedEvent> events_tx,
                              common::async::Receiver<InboxMessage> inbox) {
  // The replaced sender and receiver go after the lock: releasing a sender may wake a task.
  std::optional<common::async::Sender<RoutedEvent>> old_tx;
  std::optional<common::async::Receiver<InboxMessage>> old_inbox;
  auto l = lock();
  l->handle_id = id;
  old_tx = std::exchange(l->events_tx, std::move(events_tx));
  old_inbox = std::exchange(l->inbox, std::move(inbox));
  l.unlock();
}

bool H2PeerConnection::run_with_driver(FollowerPass& pass) {
  auto l = lock();
  return hand_over(l, pass);
}

PeerConnection H2PeerConnection::clone_handle() {
  auto l = lock();
  ++l->handle_count;
  l.unlock();
  return PeerConnection::adopt(shared_from_this());
}

// Gives back one handle. A count of 2 drops to 1 and nothing else happens; 1 drops to 0 and closes
// the peer; 0 stays 0, so the unsigned count cannot wrap around.
void H2PeerConnection::release_handle() {
  auto l = lock();
  uint64_t count = l->handle_count;
  if (count > 0) --l->handle_count;
  if (count != 1 || l->close_reason) return;
  PeerConnectionError reason{PeerConnectionError::ConnectionClosed{}};
  shutdown(*l, reason);
  // Taken out under the lock but woken only after unlocking, as the woken driver may want this
  // same lock at once.
  Waker w = std::move(l->driver_waker);
  l.unlock();
  publish(reason);
  w.wake();
}

// The first reason wins: a later close returns without replacing it or publishing again.
void H2PeerConnection::close(PeerConnectionError reason) {
  auto l = lock();
  if (l->close_reason) return;
  shutdown(*l, reason);
  Waker w = std::move(l->driver_waker);
  l.unlock();
  publish(reason);
  w.wake();
}

// For callers that already hold the lock, where close would try to take it again. It leaves
// driver_waker alone.
void H2PeerConnection::close_locked(H2PeerState& st, PeerConnectionError reason) {
  if (st.close_reason) return;
  shutdown(st, reason);
  publish(reason);
}

void H2PeerConnection::publish(const PeerConnectionError& reason) {
  close_tx_.send(std::make_shared<const PeerConnectionError>(reason.clone()));
}

void H2PeerConnection::shutdown(H2PeerState& st, const PeerConnectionError& reason) {
  // Dropping the connection ends its streams and closes TLS and TCP, without a GOAWAY.
  st.connection.reset();
  st.signal.reset();
  st.pending_write.reset();
  // The tunnels' streams went with the connection; their sockets, registry entries and ports go now.
  if (st.tunnel_state) st.tunnel_state->tunnels.shutdown(st.tunnel_state->proxy, *st.masque->delivery, *st.masque->pool);
  // Keeps the Closed event to one per peer, even if another path has queued it already.
  if (!st.protocol.closed_queued) {
    st.protocol.closed_queued = true;
    st.protocol.push_event(PeerEvent::Closed{});
  }
  st.close_reason = std::make_unique<PeerConnectionError>(reason.clone());
}

// Only a present signal stream yields a SignalClosed event, so a repeated call queues no second
// one. The stream id is read before the reset that discards it.
void H2PeerConnection::close_signal_stream(H2PeerState& st) {
  if (st.signal) {
    st.protocol.push_event(PeerEvent::SignalClosed{});
    if (st.connection) st.connection->drop_stream(st.signal->stream_id.value);
  }
  st.signal.reset();
  st.pending_write.reset();
  st.signal_queue.clear();
}

// A configured alt_svc_port takes precedence over the listening port: with alt_svc_port 443 and
// listen.port 8443 the value begins h3=":443".
std::string alt_svc_value(const ServerSettings& settings) {
  uint16_t port = settings.alt_svc_port ? *settings.alt_svc_port : settings.listen.port;
  return fmt::format("h3=\":{}\"; ma={}", port, kAltSvcMaxAge);
}

// Returns false when the response could not be submitted. By then the whole connection is closed,
// not just this stream, so the caller must not go on using st.connection.
bool H2PeerConnection::send_h2_response(H2PeerState& st, uint64_t stream_id,
                                        proto::server::connection::ResponseHead head, bool end_stream) {
  if (st.protocol.settings->transport_mode != TransportMode::H2Only) {
    // Existing alt-svc entries go first, so that the response carries exactly one, naming this
    // server's port.
    std::erase_if(head.headers.entries, [](const auto& e) { return common::HeaderMap::name_eq(e.first, "alt-svc"); });
    head.headers.append("alt-svc", alt_svc_value(*st.protocol.settings));
  }
  std::expected<void, H2Error> r = st.connection ? st.connection->send_response(stream_id, head, end_stream)
                                                 : std::unexpected(H2Error{"connection closed"});
  if (r) {
    ORV_TRACE(kLogTarget, "HTTP/2 response sent");
    return true;
  }
  ORV_DEBUG(kLogTarget, "failed to send an HTTP/2 response", kv("error", r.error().display()));
  close_locked(st, PeerConnectionError(std::in_place_type<PeerConnectionError::H2Build>, box_error(r.error())));
  return false;
}

// Each closure takes the lock for itself and lets it go on return, so it is not held between
// fetching the notifier and testing the claim.
bool H2PeerConnection::poll_signal_claimed(std::optional<common::async::Notify::Waiter>& waiter, const Waker& waker) {
  return poll_claim(
      [&] {
        auto l = lock();
        return l->claim_notify.get();
      },
      [&] {
        auto l = lock();
        return l->signal || l->protocol.signal_claimed;
      },
      waiter, waker);
}

boost::asio::awaitable<void> H2PeerConnection::wait_signal_claimed() {
  // Lives in the coroutine frame, outside the lambda, so that one registration lasts across polls.
  std::optional<common::async::Notify::Waiter> waiter;
  co_await common::async::poll_future<bool>([&](const Waker& w) -> std::optional<bool> {
    if (poll_signal_claimed(waiter, w)) return true;
    return std::nullopt;
  });
}

std::optional<PeerConnectionError> H2PeerConnection::poll_closed(common::async::WatchReceiver<SharedCloseReason>& rx,
                                                                 const Waker& waker) {
  for (;;) {
    // The current value is looked at before waiting, so a receiver made after the close still gets
    // the reason instead of waiting for a change that will not come.
    if (auto v = rx.borrow_and_update()) return v->clone();
    auto changed = rx.poll_changed(waker);
    if (!changed) return std::nullopt;
    // The sender is gone without a reason having been seen; the wait ends with a plain
    // ConnectionClosed.
    if (!*changed) return PeerConnectionError(PeerConnectionError::ConnectionClosed{});
  }
}

boost::asio::awaitable<PeerConnectionError> H2PeerConnection::wait_closed() {
  auto rx = subscribe_close();
  co_return co_await common::async::poll_future<PeerConnectionError>(
      [&](const Waker& w) { return poll_closed(rx, w); });
}

std::optional<std::string> H2PeerConnection::client_description() {
  auto l = lock();
  return l->protocol.client_description;
}

bool H2PeerConnection::signal_present() {
  auto l = lock();
  // Reports the claim, not a live stream: close_signal_stream resets the stream without clearing
  // this flag itself.
  return l->protocol.signal_claimed;
}

// All three figures come from one hold of the lock, so they describe the same moment of the queue.
SignalSummary H2PeerConnection::signal_summary(common::Instant now) {
  auto l = lock();
  return SignalSummary{l->signal_queue.len(), l->signal_queue.dropped(), l->signal_queue.front_age(now)};
}

bool H2PeerConnection::is_closed() {
  auto l = lock();
  return l->close_reason != nullptr;
}

}  // namespace orvanta_p2p::server::connection::h2
