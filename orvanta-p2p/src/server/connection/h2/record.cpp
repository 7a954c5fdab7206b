/*
 * Holds the state of one HTTP/2 peer connection behind a lock, and the paths by which it closes.
 * Handles close it through methods that take the lock themselves, while code already running under
 * the lock uses close_locked. Both ways tear the connection down in shutdown and then publish the
 * reason on a watch channel, where wait_closed picks it up. The first reason stands: a later close
 * finds close_reason set and does nothing.
 */
#include "orvanta-p2p/server/connection/h2/record.hpp"

#include "common/async/poll_future.hpp"
#include "common/log.hpp"

namespace orvanta_p2p::server::connection::h2 {

using common::async::Waker;
using common::log::kv;
using proto::server::connection::PeerEvent;

H2PeerState::H2PeerState(const PubKey& pk, PeerRegistration& reg, std::unique_ptr<H2ServerConnection> conn)
    : PeerState(pk, reg), connection(std::move(conn)) {}

// Made on first use, so a connection that never asks for a tunnel has a null tunnel_state, and
// code that only looks at it must test for that.
H2TunnelState& H2PeerState::made_tunnels() {
  if (!tunnel_state) tunnel_state = std::make_unique<H2TunnelState>(protocol.settings->target_policy, protocol.settings->local_delivery);
  return *tunnel_state;
}

std::shared_ptr<H2PeerConnection> H2PeerConnection::create(const PubKey& peer_key, H2Link link, PeerRegistration reg) {
  return std::make_shared<H2PeerConnection>(Tag{}, peer_key, std::move(link), std::move(reg));
}

// The base takes the connection out of `link` first; the address members read afterwards are
// untouched by that move. The watch channel starts with a null pointer, which poll_closed reads as
// "not closed yet".
H2PeerConnection::H2PeerConnection(Tag, const PubKey& pk, H2Link link, PeerRegistration reg)
    : PeerRecordOf(Transport::H2, reg.id, pk, reg, std::move(link.connection)),
      remote_address(link.remote_address),
      local_ip(link.local_ip),
      close_tx_(common::async::watch_channel<SharedCloseReason>(nullptr).first) {}

bool H2PeerConnection::run_with_driver(FollowerPass& pass) {
  auto l = lock();
  return hand_over(l, pass);
}

void H2PeerConnection::release_last_handle() {
  auto l = lock();
  if (l->close_reason) return;
  PeerConnectionError reason{PeerConnectionError::ConnectionClosed{}};
  shutdown(*l, reason);
  // The waker belongs to the locked state, so it is taken out before the unlock. It is used after
  // the unlock because the driver's poll begins by taking this same lock. Without the wake, a
  // sleeping driver would not notice close_reason and end its task.
  Waker w = std::move(l->driver_waker);
  l.unlock();
  publish(reason);
  w.wake();
}

void H2PeerConnection::close(PeerConnectionError reason) {
  auto l = lock();
  if (l->close_reason) return;
  shutdown(*l, reason);
  Waker w = std::move(l->driver_waker);
  l.unlock();
  publish(reason);
  w.wake();
}

void H2PeerConnection::close_superseded() { close(PeerConnectionError(PeerConnectionError::Superseded{})); }

void H2PeerConnection::close_unclaimed() { close(PeerConnectionError(PeerConnectionError::SignalClaimTimeout{})); }

// The caller holds the lock, and the driver is not woken: a pass that closes the connection sees
// close_reason at its own end. On return st.connection is null, so the caller must test it before
// further use.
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
  // Unlike close_signal_stream, this queues no SignalClosed event here.
  st.signal.reset();
  st.pending_write.reset();
  // The tunnels' streams went with the connection; their sockets, registry entries and ports go now.
  if (st.tunnel_state) st.tunnel_state->drop_all(st.masque->delivery.get(), st.masque->pool.get());
  st.mark_closed(reason.clone());
}

// The event and the stream's drop depend on `signal`, so a second call does not announce the close
// again. The stream id is read from it, hence the reset comes after. A half-sent capsule and the
// queue are discarded in either case.
void H2PeerConnection::close_signal_stream(H2PeerState& st) {
  if (st.signal) {
    st.protocol.push_event(PeerEvent::SignalClosed{});
    if (st.connection) st.connection->drop_stream(st.signal->stream_id.value);
  }
  st.signal.reset();
  st.pending_write.reset();
  st.signal_queue.clear();
}

// With alt_svc_port unset and a listen port of 4433, the value begins with h3=":4433".
std::string alt_svc_value(const ServerSettings& settings) {
  uint16_t port = settings.alt_svc_port ? *settings.alt_svc_port : settings.listen.port;
  return fmt::format("h3=\":{}\"; ma={}", port, kAltSvcMaxAge);
}

// An alt-svc entry already in the head is removed first, so the response carries one value. A
// failed send closes the whole connection, not just this stream; on false the caller must stop
// working on it.
bool H2PeerConnection::send_h2_response(H2PeerState& st, uint64_t stream_id, ResponseHead head, bool end_stream) {
  if (st.protocol.settings->transport_mode != TransportMode::H2Only) {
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

// The current value is looked at before waiting, so a reason published before this call is not
// missed. After a change the loop reads again.
std::optional<PeerConnectionError> H2PeerConnection::poll_closed(CloseWait& rx, const Waker& waker) {
  for (;;) {
    if (auto v = rx.borrow_and_update()) return v->clone();
    auto changed = rx.poll_changed(waker);
    if (!changed) return std::nullopt;
    // The channel ended without a reason, which counts as an ordinary close.
    if (!*changed) return PeerConnectionError(PeerConnectionError::ConnectionClosed{});
  }
}

boost::asio::awaitable<PeerConnectionError> H2PeerConnection::wait_closed() {
  auto rx = close_wait();
  co_return co_await common::async::poll_future<PeerConnectionError>(
      [&](const Waker& w) { return poll_closed(rx, w); });
}

std::optional<std::string> H2PeerConnection::client_description() {
  auto l = lock();
  return l->protocol.client_description;
}

// Reports the protocol's claim, which is made before the stream itself is stored in `signal`.
bool H2PeerConnection::signal_present() {
  auto l = lock();
  return l->protocol.signal_claimed;
}

SignalSummary H2PeerConnection::signal_summary(common::Instant now) {
  auto l = lock();
  return l->signal_queue.summary(now);
}

bool H2PeerConnection::is_closed() {
  auto l = lock();
  return l->close_reason.has_value();
}

}  // namespace orvanta_p2p::server::connection::h2
