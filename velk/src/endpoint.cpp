// GCC 12 reports false maybe-uninitialized warnings on moved error variants.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "velk/endpoint.hpp"

#include <algorithm>

#include "common/fatal.hpp"
#include "common/log.hpp"
#include "endpoint_inner.hpp"
#include "wait_slot.hpp"

namespace velk {

namespace {

// The result borrows the first t.size bytes of buf, so buf must hold at least that many and stay
// unchanged until the send call returns.
velk_udp::Transmit udp_transmit(const velk_proto::Transmit& t, std::span<const uint8_t> buf) {
  std::optional<velk_udp::EcnCodepoint> ecn;
  if (t.ecn) ecn = velk_udp::EcnCodepoint(uint8_t(*t.ecn));
  return velk_udp::Transmit{t.destination, ecn, buf.first(t.size), t.segment_size, t.src_ip, {}};
}

// The task ends when poll yields a result, whether success or an I/O error; until then it reports
// false and stays scheduled. The driver is dropped as soon as it finishes, so its reference to the
// record does not linger with the closure.
void spawn_endpoint_driver(RuntimeBinding& runtime, std::shared_ptr<EndpointInner> inner) {
  auto driver = std::make_shared<EndpointDriver>(std::move(inner));
  runtime.spawn([driver](const Waker& self) mutable {
    auto r = driver->poll(self);
    if (!r) return false;
    driver->release();
    driver.reset();
    if (!*r) ORV_ERROR(kEndpointTarget, fmt::format("I/O error: {}", r->error().display()));
    return true;
  });
}

// A QuicEndpoint or QuicIncoming goes. The last one wakes the driver, which may now stop once no
// connection is left.
void release_endpoint_handle(std::shared_ptr<EndpointInner> in) {
  // fetch_sub returns the count before the decrement, so 1 means this was the last handle. Callers
  // move their pointer in, which leaves theirs null: a second release stops at the first test and
  // the count drops once per handle.
  if (!in || in->live_handles.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  Waker w;
  {
    std::lock_guard lock(in->mu);
    // Taken under the lock but woken after it, so that the driver does not start its pass against
    // a mutex still held here.
    w = std::move(in->driver_waker);
    in->driver_waker = Waker{};
  }
  w.wake();
}

}  // namespace

// ---- the record -------------------------------------------------------------------------------

EndpointInner::EndpointInner(velk_proto::Endpoint ep, std::unique_ptr<DatagramSocket> sock,
                             std::shared_ptr<RuntimeBinding> rt, std::size_t recv_buf_len, std::size_t max_datagram)
    : endpoint(std::move(ep)),
      socket(std::move(sock)),
      runtime(std::move(rt)),
      recv_buf(recv_buf_len),
      recv_pool(max_datagram, std::max(kRecvPoolMinIdleBlocks, recv_buf_len / std::max<std::size_t>(max_datagram, 1))) {
  response_sender = socket->create_sender();
  auto [tx, rx] = common::async::unbounded_channel<EndpointEventMsg>();
  events_tx = std::move(tx);
  events_rx = std::move(rx);
  response_buf.reserve(velk_udp::MAX_UDP_PAYLOAD);
}

// Attempts nobody took are handed back to the protocol endpoint while it is still alive. No lock
// is needed, as the last reference is gone.
EndpointInner::~EndpointInner() {
  for (auto& inc : incoming) endpoint.ignore(std::move(inc));
  incoming.clear();
}

void EndpointInner::send_response(const velk_proto::Transmit& t) {
  // The bytes are read from response_buf, so a size beyond its current length would make a span
  // past its end.
  if (t.size > response_buf.size()) common::fatal("response larger than its buffer");
  // One try: a full socket drops the datagram, as the network might.
  (void)response_sender->poll_send(udp_transmit(t, response_buf), Waker{});
}

common::BytesMut EndpointInner::keep_datagram(std::span<const uint8_t> datagram) {
  // A coalesced message may hold datagrams larger than the configured limit: those get their own.
  if (datagram.size() > recv_pool.block_size()) return common::BytesMut::copy_from(datagram);
  // Datagrams share a block while they fit: with 272 bytes free, a 200-byte datagram goes in the
  // current block and a 300-byte one starts a new block.
  if (recv_fill.capacity() - recv_fill.size() < datagram.size()) recv_fill = recv_pool.take();
  recv_fill.extend(datagram);
  return recv_fill.split_to(datagram.size());
}

// Runs with the record's mutex held, since it uses the shared response buffer and the connection
// table. A failed accept may still owe the peer a datagram, which goes out before the cause is
// returned.
std::expected<PendingConnection, ConnectionError> EndpointInner::accept_incoming(velk_proto::Incoming inc) {
  const Instant now = runtime->now();
  response_buf.clear();
  auto r = endpoint.accept(std::move(inc), now, response_buf);
  if (!r) {
    if (r.error().response) send_response(*r.error().response);
    return std::unexpected(std::move(r.error().cause));
  }
  auto sender = socket->create_sender();
  auto [tx, rx] = common::async::unbounded_channel<ConnectionDriverEvent>();
  // An attempt accepted after close() missed the message sent to the connections of that time.
  // Queued here first, the close is what the new driver receives before any routed datagram.
  if (closed) tx.send(ConnectionDriverEvent{ConnectionDriverEvent::Close{closed->first, closed->second}});
  connections.insert_or_assign(r->handle.value, std::move(tx));
  ++live_connections;
  return QuicConnection::spawn(r->handle, std::move(r->connection), events_tx, std::move(rx), std::move(sender), runtime);
}

// Attempts arriving after close are answered with a refusal at once; those queued before it stay
// available to poll_accept.
void EndpointInner::queue_incoming(velk_proto::Incoming inc) {
  if (closed) {
    refuse_incoming(std::move(inc));
  } else {
    incoming.push_back(std::move(inc));
  }
}

void EndpointInner::refuse_incoming(velk_proto::Incoming inc) {
  response_buf.clear();
  send_response(endpoint.refuse(std::move(inc), response_buf));
}

// ---- QuicEndpoint -----------------------------------------------------------------------------

IoResult<QuicEndpoint> QuicEndpoint::create(std::shared_ptr<const velk_proto::EndpointConfig> config,
                                            std::shared_ptr<const velk_proto::ServerConfig> server_config,
                                            std::unique_ptr<DatagramSocket> socket, std::shared_ptr<RuntimeBinding> runtime) {
  if (auto a = socket->local_addr(); !a) return std::unexpected(a.error());
  // Path MTU discovery needs probes that are dropped when too large. If the socket may fragment
  // them, an arriving probe proves nothing about the path.
  const bool allow_mtud = !socket->may_fragment();
  const std::size_t max_datagram = std::min<std::size_t>(config->max_udp_payload_size.into_inner(), 65536);
  // One receive may return several coalesced datagrams, so each of the kRecvBatch messages gets
  // room for all of them: 64 segments of 1472 bytes make a chunk of 94208.
  const std::size_t chunk = socket->max_receive_segments() * max_datagram;
  velk_proto::Endpoint ep(config, std::move(server_config), allow_mtud);
  auto inner = std::make_shared<EndpointInner>(std::move(ep), std::move(socket), runtime, kRecvBatch * chunk, max_datagram);
  // Counts the handle returned below, and is set before the driver is spawned so that the driver
  // cannot find zero handles and take the endpoint for abandoned.
  inner->live_handles.store(1, std::memory_order_relaxed);
  spawn_endpoint_driver(*runtime, inner);
  return QuicEndpoint(std::move(inner), std::move(runtime));
}

QuicEndpoint::QuicEndpoint(const QuicEndpoint& o) : inner_(o.inner_), runtime_(o.runtime_) {
  // Relaxed is enough: the handle being copied already keeps the count above zero.
  if (inner_) inner_->live_handles.fetch_add(1, std::memory_order_relaxed);
}

void QuicEndpoint::release() { release_endpoint_handle(std::move(inner_)); }

void QuicEndpoint::set_server_config(std::shared_ptr<const velk_proto::ServerConfig> server_config) {
  std::lock_guard lock(inner_->mu);
  inner_->endpoint.set_server_config(std::move(server_config));
}

bool QuicEndpoint::set_server_crypto(std::shared_ptr<const velk_proto::crypto::CryptoServerConfig> crypto) {
  std::lock_guard lock(inner_->mu);
  const auto& current = inner_->endpoint.server_config();
  if (!current) return false;
  // The stored configuration is const and shared, so a copy with the new crypto replaces it. The
  // copy is complete before the call, while the reference to the current one is still valid.
  inner_->endpoint.set_server_config(
      std::make_shared<const velk_proto::ServerConfig>(current->with_new_crypto(std::move(crypto))));
  return true;
}

void QuicEndpoint::close(wire::VarInt code, std::span<const uint8_t> reason) {
  common::Bytes r = common::Bytes::copy_from(reason);
  Waker w;
  {
    // Recording the close and telling the connections happen under one lock, the same that
    // accept_incoming runs under. A connection is thus either in the table for this loop or
    // created later and sees `closed`.
    std::lock_guard lock(inner_->mu);
    inner_->closed.emplace(code, r);
    inner_->connections.for_each([&](auto& tx) { tx.send(ConnectionDriverEvent{ConnectionDriverEvent::Close{code, r}}); });
    // Tasks parked in poll_accept must look again, as they now get the end instead of an attempt.
    inner_->accept_notify.notify_waiters();
    w = std::move(inner_->driver_waker);
    inner_->driver_waker = Waker{};
  }
  w.wake();
}

// An empty outer optional means pending; an empty inner one means no attempt will come. The queue
// is checked before `closed`, so attempts queued before the close are still handed out, but a lost
// driver ends accepting at once.
std::optional<std::optional<QuicIncoming>> QuicEndpoint::poll_accept(WaitSlot& slot, const Waker& waker) {
  std::lock_guard lock(inner_->mu);
  if (inner_->driver_lost) return std::optional<QuicIncoming>();
  if (!inner_->incoming.empty()) {
    velk_proto::Incoming inc = std::move(inner_->incoming.front());
    inner_->incoming.pop_front();
    // Balanced by settle(), which both accept() and refuse() call.
    ++inner_->undecided;
    return std::optional<QuicIncoming>(QuicIncoming(inner_, std::move(inc)));
  }
  if (inner_->closed) return std::optional<QuicIncoming>();
  // Parked under the same lock as the checks above, so a close cannot slip in between them and go
  // unnoticed.
  park(inner_->accept_notify, slot, waker);
  return std::nullopt;
}

bool QuicEndpoint::poll_wait_idle(WaitSlot& slot, const Waker& waker) {
  std::lock_guard lock(inner_->mu);
  if (inner_->live_connections == 0) return true;
  park(inner_->idle_notify, slot, waker);
  return false;
}

IoResult<common::SocketAddr> QuicEndpoint::local_addr() const {
  std::lock_guard lock(inner_->mu);
  return inner_->socket->local_addr();
}

std::size_t QuicEndpoint::live_connections() const {
  std::lock_guard lock(inner_->mu);
  return inner_->live_connections;
}

// ---- QuicIncoming -----------------------------------------------------------------------------

QuicIncoming::QuicIncoming(std::shared_ptr<EndpointInner> inner, velk_proto::Incoming incoming)
    : inner_(std::move(inner)), incoming_(std::move(incoming)) {
  // An undecided attempt counts as a handle, so dropping the last QuicEndpoint does not bring the
  // count to zero while the application still holds it.
  inner_->live_handles.fetch_add(1, std::memory_order_relaxed);
}

QuicIncoming::QuicIncoming(QuicIncoming&& o) noexcept : inner_(std::move(o.inner_)), incoming_(std::move(o.incoming_)) {
  // A moved-from optional still holds a value. Without the reset, the source's destructor would
  // try to refuse through a null inner_. The handle count is unchanged, as it moves with the
  // pointer.
  o.incoming_.reset();
}

QuicIncoming::~QuicIncoming() {
  // An attempt dropped without a decision is refused, so its peer gets an answer. refuse() has
  // then released the handle already, and the release below does nothing.
  if (incoming_) refuse();
  release();
}

// Valid only while the attempt is undecided: accept() and refuse() empty incoming_.
common::SocketAddr QuicIncoming::remote_address() const { return incoming_->network_path.remote; }

std::expected<PendingConnection, ConnectionError> QuicIncoming::accept() {
  velk_proto::Incoming inc = std::move(*incoming_);
  incoming_.reset();
  // The lambda bounds the lock: release() may take the same mutex when this is the last handle, so
  // it has to run after the unlock.
  std::expected<PendingConnection, ConnectionError> r = [&] {
    std::lock_guard lock(inner_->mu);
    settle();
    if (inner_->driver_lost) {
      // Nothing would ever route the connection's datagrams to it.
      inner_->endpoint.ignore(std::move(inc));
      return std::expected<PendingConnection, ConnectionError>(
          std::unexpected(ConnectionError(velk_proto::TransportError::internal_error("endpoint driver is gone"))));
    }
    return inner_->accept_incoming(std::move(inc));
  }();
  release();
  return r;
}

void QuicIncoming::settle() {
  // With the lock held. The driver may be waiting for the last undecided attempt to stop.
  --inner_->undecided;
  Waker w = std::move(inner_->driver_waker);
  inner_->driver_waker = Waker{};
  w.wake();
}

void QuicIncoming::refuse() {
  // Emptied first, so that the destructor finds nothing left to refuse.
  velk_proto::Incoming inc = std::move(*incoming_);
  incoming_.reset();
  {
    std::lock_guard lock(inner_->mu);
    settle();
    inner_->refuse_incoming(std::move(inc));
  }
  release();
}

void QuicIncoming::release() { release_endpoint_handle(std::move(inner_)); }

}  // namespace velk
