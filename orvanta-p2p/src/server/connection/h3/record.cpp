// GCC 12 reports false maybe-uninitialized warnings on the event variants moved into the queue.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "orvanta-p2p/server/connection/h3/record.hpp"

#include "common/async/poll_future.hpp"
#include "common/log.hpp"

namespace orvanta_p2p::server::connection::h3 {

using common::async::Waker;
using proto::server::connection::PeerEvent;

// The path events are taken from the member quic, not from the parameter, which has already been
// moved from at that point. This needs quic to be initialized before path_events.
H3PeerState::H3PeerState(const PubKey& pk, PeerRegistration& reg, velk::QuicConnection quic_, http3::ServerConnection h3)
    : PeerState(pk, reg), quic(std::move(quic_)), path_events(quic.path_events()), h3_conn(std::move(h3)) {
  // Path zero is known from the start, so path_addresses has a path to ask before any other is
  // added.
  paths.try_emplace(velk_proto::PathId::ZERO);
}

// Empty when the connection no longer knows the path or the path has no remote address. The local
// address is passed on as the path gives it.
std::optional<PathAddresses> path_address(const velk::QuicConnection& quic, uint32_t id) {
  auto path = quic.path(velk::PathId(id));
  if (!path) return std::nullopt;
  auto remote = path->remote_address();
  if (!remote) return std::nullopt;
  return PathAddresses{*remote, path->local_ip()};
}

// Takes the first known path that still has an address, in the map's order. With paths 0 and 2
// known and 0 gone, the answer is the address of path 2.
std::optional<PathAddresses> path_addresses(const velk::QuicConnection& quic, const KnownPaths& paths) {
  for (const auto& known : paths) {
    if (auto at = path_address(quic, known.first.value)) return at;
  }
  return std::nullopt;
}

// Made with its count in one block of at most 528 bytes, the allocator's header included: every
// idle HTTP/3 peer keeps one.
static_assert(sizeof(H3PeerConnection) + 16 + sizeof(void*) <= 528, "the HTTP/3 peer record grew past its bound");

// make_shared puts the record and its count into one allocation, which the bound above relies on.
// With 8-byte pointers it leaves 528 - 16 - 8 = 504 bytes for the record itself.
std::shared_ptr<H3PeerConnection> H3PeerConnection::create(const PubKey& peer_key, velk::QuicConnection quic,
                                                           http3::ServerConnection h3, PeerRegistration reg) {
  return std::make_shared<H3PeerConnection>(Tag{}, peer_key, std::move(quic), std::move(h3), std::move(reg));
}

H3PeerConnection::H3PeerConnection(Tag, const PubKey& pk, velk::QuicConnection quic, http3::ServerConnection h3,
                                   PeerRegistration reg)
    : PeerRecordOf(Transport::H3, reg.id, pk, reg, std::move(quic), std::move(h3)) {}

// A record can go without ever being closed, so its tunnels are dropped here too. After
// record_close the same call simply runs a second time.
H3PeerConnection::~H3PeerConnection() { drop_tunnels(state_); }

// Runs when the last PeerHandle goes. A record that is already closed keeps its reason, and only
// the driver is woken.
void H3PeerConnection::release_last_handle() {
  auto l = lock();
  auto& st = *l;
  if (!st.closed()) {
    st.quic.close(wire::VarInt(), {});
    // Tunnels still relaying what the peer sent before its end are not cut short: the driver
    // closes the record once they are done, when it finds the connection's end.
    if (!masque_holds_peer_input(st)) record_close(st, PeerConnectionError(PeerConnectionError::ConnectionClosed{}));
  }
  // The waker is taken out under the lock but called after the unlock, so a driver that runs at
  // once does not meet a lock still held here.
  Waker w = std::move(st.driver_waker);
  l.unlock();
  w.wake();
}

// The first reason stays: later calls return before touching the tunnels or the reason.
// mark_closed also queues the Closed event, so that event is queued once.
void H3PeerConnection::record_close(H3PeerState& st, PeerConnectionError reason) {
  if (st.closed()) return;
  drop_tunnels(st);
  st.mark_closed(std::move(reason));
}

// When the QUIC connection has already ended, its reason is recorded in place of the failure
// passed in, since a failed read or write is then mostly a consequence of that end.
void H3PeerConnection::record_failure(H3PeerState& st, PeerConnectionError failure) {
  if (st.closed()) return;
  if (auto quic_error = st.quic.close_reason()) {
    record_close(st, PeerConnectionError(PeerConnectionError::Quic{std::move(*quic_error)}));
  } else {
    record_close(st, std::move(failure));
  }
}

// Closes only the QUIC connection and leaves the record open; the woken driver has to find the end
// and record it. The code is not range-checked here, so it must fit a QUIC variable-length
// integer, below 2^62.
void H3PeerConnection::close(uint64_t code, std::span<const uint8_t> reason) {
  auto l = lock();
  l->quic.close(wire::VarInt::from_u64_unchecked(code), reason);
  Waker w = l->driver_waker;
  l.unlock();
  w.wake();
}

namespace {
std::span<const uint8_t> text_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
}  // namespace

void H3PeerConnection::close_superseded() { close(kSupersededCode, text_bytes(kSupersededReason)); }

void H3PeerConnection::close_unclaimed() { close(kNoSignalCode, text_bytes(kNoSignalReason)); }

std::optional<common::SocketAddr> H3PeerConnection::remote_address() {
  auto l = lock();
  auto found = path_addresses(l->quic, l->paths);
  if (!found) return std::nullopt;
  return found->remote;
}

velk::QuicConnection H3PeerConnection::quic_handle() {
  auto l = lock();
  return l->quic;
}

// Empty means still open, with the waker left in the slot.
std::optional<PeerConnectionError> H3PeerConnection::poll_closed(velk::QuicConnection& quic, velk::WaitSlot& slot,
                                                                 const Waker& waker) {
  // The QUIC connection's lock is taken with the record's released.
  auto error = quic.poll_closed(slot, waker);
  if (!error) return std::nullopt;
  auto l = lock();
  // The record's own reason goes first because it can say more than the QUIC error. It is cloned
  // since the record keeps it for other waiters. The QUIC error serves when nothing has been
  // recorded yet.
  if (l->close_reason) return l->close_reason->clone();
  return PeerConnectionError(PeerConnectionError::Quic{std::move(*error)});
}

// The QUIC handle and the slot live in the coroutine frame, so the lambda's references hold across
// suspensions. The record itself is reached through this and must outlive the wait.
boost::asio::awaitable<PeerConnectionError> H3PeerConnection::wait_closed() {
  velk::QuicConnection quic = quic_handle();
  velk::WaitSlot slot;
  co_return co_await common::async::poll_future<PeerConnectionError>(
      [&](const Waker& w) { return poll_closed(quic, slot, w); });
}

}  // namespace orvanta_p2p::server::connection::h3
