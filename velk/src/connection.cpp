// GCC 12 reports false maybe-uninitialized warnings on moved error variants.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "velk/connection.hpp"

#include <algorithm>

#include "common/fatal.hpp"
#include "common/log.hpp"
#include "connection_driver.hpp"
#include "connection_state.hpp"
#include "velk/path.hpp"
#include "wait_slot.hpp"

namespace velk {

using velk_proto::connection::DatagramLimits;
using velk_proto::connection::DatagramQueueError;
using velk_proto::connection::DatagramState;

namespace {
// Stable ids: connection handles are reused once a connection drained, addresses of records are
// reused once freed; a counter is neither.
std::atomic<uint64_t> next_stable_id{1};

// Handles are slots of the endpoint's table, reused lowest first: far below 2^32.
uint32_t handle_slot(ConnectionHandle h) {
  if (h.value > UINT32_MAX) common::fatal("connection handle beyond 32 bits");
  return uint32_t(h.value);
}
}  // namespace

PathId path_event_id(const PathEvent& e) {
  return std::visit([](const auto& v) { return v.id; }, e);
}

// ---- the record -------------------------------------------------------------------------------

ConnectionState::ConnectionState(ConnectionHandle h, std::unique_ptr<velk_proto::connection::Connection> c,
                                 EndpointEventSender ep_events, common::async::Receiver<ConnectionDriverEvent> drv_events,
                                 std::unique_ptr<DatagramSender> snd, std::shared_ptr<RuntimeBinding> rt)
    : handle_value(handle_slot(h)),
      conn(std::move(c)),
      driver_events(std::move(drv_events)),
      endpoint_events(std::move(ep_events)),
      sender(std::move(snd)),
      runtime(std::move(rt)),
      stable_id(next_stable_id.fetch_add(1, std::memory_order_relaxed)) {}

ConnectionState::~ConnectionState() {
  if (drained_reported) return;
  // A connection whose record goes before it drained (its driver ended early): the endpoint must
  // still hear that it stopped being live, or its idle wait would never end.
  report_draining();
  endpoint_events.send({handle(), velk_proto::EndpointEvent::drained()});
  drained_reported = true;
}

void ConnectionState::report_draining() {
  if (draining_reported) return;
  draining_reported = true;
  endpoint_events.send({handle(), velk_proto::EndpointEvent::draining()});
}

void ConnectionState::release_idle_memory() {
  conn->release_idle_memory();
  driver_events.release_idle_memory();
  blocked_writers.release_if_empty();
  blocked_readers.release_if_empty();
}

void ConnectionState::wake_driver() {
  Waker w = std::move(driver_waker);
  driver_waker = Waker{};
  w.wake();
}

void ConnectionState::terminate(velk_proto::ConnectionError e) {
  error.emplace(std::move(e));
  for (auto& [id, w] : blocked_writers.take_all()) w.wake();
  for (auto& [id, w] : blocked_readers.take_all()) w.wake();
  waits.notify_waiters(wait_credit(Dir::Uni));
  waits.notify_waiters(wait_credit(Dir::Bi));
  waits.notify_waiters(wait_incoming(Dir::Uni));
  waits.notify_waiters(wait_incoming(Dir::Bi));
  waits.notify_waiters(kWaitDatagram);
  waits.notify_waiters(kWaitConnected);
  waits.notify_waiters(kWaitClosed);
}

std::shared_ptr<std::atomic<std::size_t>> ConnectionState::register_path(PathId id) {
  if (!path_handles) path_handles = std::make_unique<PathHandles>();
  auto& entry = path_handles->registry[id];
  if (!entry) entry = std::make_shared<std::atomic<std::size_t>>(0);
  entry->fetch_add(1, std::memory_order_acq_rel);
  return entry;
}

void ConnectionState::unregister_path(PathId id) {
  if (!path_handles) return;
  path_handles->registry.erase(id);
  path_handles->retained_stats.erase(id);
  if (path_handles->registry.empty()) path_handles.reset();
}

// ---- the handle ------------------------------------------------------------------------------

PendingConnection QuicConnection::spawn(ConnectionHandle handle, std::unique_ptr<velk_proto::connection::Connection> conn,
                                        EndpointEventSender endpoint_events,
                                        common::async::Receiver<ConnectionDriverEvent> driver_events,
                                        std::unique_ptr<DatagramSender> sender, std::shared_ptr<RuntimeBinding> runtime) {
  auto rt = runtime;
  auto state = std::make_shared<ConnectionState>(handle, std::move(conn), std::move(endpoint_events),
                                                 std::move(driver_events), std::move(sender), std::move(runtime));
  QuicConnection first(state);
  spawn_connection_driver(*rt, first);
  return PendingConnection(std::move(first));
}

QuicConnection::QuicConnection(const QuicConnection& o) : s_(o.s_) {
  if (s_) s_->handle_count.fetch_add(1, std::memory_order_relaxed);
}

void QuicConnection::release() {
  if (!s_) return;
  std::shared_ptr<ConnectionState> s = std::move(s_);
  if (s->handle_count.fetch_sub(1, std::memory_order_acq_rel) >= 2) return;
  // At most one handle is left, normally the driver's: nobody can use the connection any more.
  StateLock lk(*s);
  if (s->is_open()) {
    s->conn->close(s->runtime->now(), velk_proto::Close(velk_proto::ApplicationClose{wire::VarInt(), common::Bytes{}}));
    // A connection that already ended for its users (its driver lost the endpoint or the socket)
    // keeps telling them why.
    if (!s->error) s->terminate(velk_proto::ConnectionError::locally_closed());
    s->wake_driver();
  }
}

uint64_t QuicConnection::stable_id() const { return s_->stable_id; }
ConnectionHandle QuicConnection::handle() const { return s_->handle(); }

void QuicConnection::close(wire::VarInt code, std::span<const uint8_t> reason) {
  common::Bytes r = common::Bytes::copy_from(reason);
  StateLock lk(*s_);
  s_->conn->close(s_->runtime->now(), velk_proto::Close(velk_proto::ApplicationClose{code, std::move(r)}));
  s_->terminate(velk_proto::ConnectionError::locally_closed());
  s_->wake_driver();
}

void QuicConnection::refuse() {
  StateLock lk(*s_);
  s_->conn->close(s_->runtime->now(), velk_proto::Close(velk_proto::TransportError::connection_refused("")));
  s_->terminate(velk_proto::ConnectionError::locally_closed());
  s_->wake_driver();
}

void QuicConnection::watch_peer(bool watched) {
  // Its driver sleeps until the earliest timer: a probe armed earlier must wake it (a probe
  // disarmed wakes it once, for nothing, at most).
  StateLock lk(*s_, watched);
  s_->conn->watch_peer(s_->runtime->now(), watched);
}

bool QuicConnection::poll_peer_unanswered(WaitSlot& slot, const Waker& waker) {
  StateLock lk(*s_);
  if (s_->conn->peer_unanswered()) return true;
  park(s_->waits, kWaitUnanswered, slot, waker);
  return false;
}

std::optional<ConnectionError> QuicConnection::close_reason() const {
  StateLock lk(*s_);
  if (!s_->error) return std::nullopt;
  return *s_->error;
}

std::optional<PeerIdentity> QuicConnection::peer_identity() const {
  StateLock lk(*s_);
  return s_->conn->peer_identity();
}

std::optional<std::vector<uint8_t>> QuicConnection::alpn() const {
  StateLock lk(*s_);
  return s_->conn->alpn();
}

Side QuicConnection::side() const {
  StateLock lk(*s_);
  return s_->conn->side();
}

ConnectionStats QuicConnection::stats() const {
  StateLock lk(*s_);
  return s_->conn->stats();
}

std::optional<std::size_t> QuicConnection::max_datagram_size() const {
  StateLock lk(*s_);
  return s_->conn->max_datagram_size();
}

std::expected<void, DatagramSendError> QuicConnection::send_datagram(common::Bytes payload) {
  StateLock lk(*s_, true);
  if (s_->error) return std::unexpected(DatagramSendError::connection_lost(*s_->error));
  auto r = s_->conn->send_datagram(std::move(payload));
  if (r) return {};
  switch (r.error().kind) {
    case DatagramQueueError::Kind::UnsupportedByPeer: return std::unexpected(DatagramSendError{DatagramSendError::Kind::UnsupportedByPeer, {}});
    case DatagramQueueError::Kind::Disabled: return std::unexpected(DatagramSendError{DatagramSendError::Kind::Disabled, {}});
    case DatagramQueueError::Kind::TooLarge: return std::unexpected(DatagramSendError{DatagramSendError::Kind::TooLarge, {}});
    case DatagramQueueError::Kind::Blocked: break;
  }
  common::fatal("datagram send buffer full although the oldest datagrams may be dropped");
}

std::optional<std::expected<common::Bytes, ConnectionError>> QuicConnection::poll_read_datagram(WaitSlot& slot, const Waker& waker) {
  StateLock lk(*s_);
  if (auto d = s_->conn->recv_datagram()) return std::move(*d);
  if (s_->error) return std::unexpected(*s_->error);
  park(s_->waits, kWaitDatagram, slot, waker);
  return std::nullopt;
}

std::size_t QuicConnection::datagrams_to_read() const {
  StateLock lk(*s_);
  return s_->conn->datagrams_to_read();
}

std::optional<std::expected<OpenedStream, ConnectionError>> QuicConnection::poll_accept_stream(WaitSlot& slot, Dir dir, const Waker& waker) {
  // Accepting only hands out an id the peer already opened: it leaves the driver nothing to send
  // (stream credit comes back when a stream is finished, not when it is accepted), so the driver
  // stays asleep.
  StateLock lk(*s_);
  auto& c = *s_->conn;
  if (auto id = c.accept_stream(dir)) {
    lk.unlock();
    return OpenedStream{*this, *id};
  }
  if (s_->error) return std::unexpected(*s_->error);
  park(s_->waits, wait_incoming(dir), slot, waker);
  return std::nullopt;
}

std::optional<std::expected<OpenedStream, ConnectionError>> QuicConnection::poll_open_stream(WaitSlot& slot, Dir dir, const Waker& waker) {
  StateLock lk(*s_);
  if (s_->error) return std::unexpected(*s_->error);
  auto& c = *s_->conn;
  if (!s_->is_open()) {
    park(s_->waits, wait_credit(dir), slot, waker);
    return std::nullopt;
  }
  auto id = c.open_stream(dir);
  if (!id) {
    // Out of credit: the stream state now owes the peer STREAMS_BLOCKED, which the driver sends.
    lk.set_wake(true);
    park(s_->waits, wait_credit(dir), slot, waker);
    return std::nullopt;
  }
  lk.unlock();
  return OpenedStream{*this, *id};
}

PathEvents QuicConnection::path_events() const {
  StateLock lk(*s_);
  if (!s_->path_events) s_->path_events = common::async::BroadcastSender<PathEvent>(kPathEventsKept);
  return PathEvents(s_->path_events.subscribe());
}

std::optional<Path> QuicConnection::path(PathId id) const {
  StateLock lk(*s_);
  if (!s_->conn->has_path(id)) return std::nullopt;
  auto counter = s_->register_path(id);
  lk.unlock();
  return Path(*this, std::move(counter), id);
}

std::vector<PathId> QuicConnection::path_ids() const {
  StateLock lk(*s_);
  return s_->conn->path_ids();
}

std::optional<ConnectionError> QuicConnection::poll_closed(WaitSlot& slot, const Waker& waker) {
  StateLock lk(*s_);
  if (s_->error) return *s_->error;
  if (slot) {
    // Registered before: notifications come under the lock held here, so the registration still
    // waits (now with this waker).
    if (slot->poll(waker)) common::fatal("closed without an error");
    return std::nullopt;
  }
  park(s_->waits, kWaitClosed, slot, waker);
  return std::nullopt;
}

// ---- the handshake ----------------------------------------------------------------------------

std::optional<std::expected<QuicConnection, ConnectionError>> PendingConnection::poll(const Waker& waker) {
  if (!conn_) common::fatal("PendingConnection polled after it resolved");
  ConnectionState& s = conn_->state();
  std::optional<ConnectionError> err;
  {
    StateLock lk(s);
    if (!s.connected && !s.error) {
      park(s.waits, kWaitConnected, connected_, waker);
      return std::nullopt;
    }
    if (!s.connected) err = *s.error;
  }
  connected_.reset();
  QuicConnection conn = std::move(*conn_);
  conn_.reset();
  if (err) return std::unexpected(std::move(*err));
  return conn;
}

}  // namespace velk
