#include <cerrno>
#include <functional>

#include "common/fatal.hpp"
#include "common/log.hpp"
#include "endpoint_inner.hpp"

namespace velk {

common::SocketAddr normalize_source(common::SocketAddr a) {
  if (!a.is_v6()) return a;
  a.flowinfo = 0;
  const bool multicast = a.ip.bytes[0] == 0xff;
  if (!a.ip.is_link_local() && !multicast) a.scope_id = 0;
  return a;
}

std::optional<IoResult<void>> EndpointDriver::poll(const Waker& cx) {
  EndpointInner& in = *inner_;
  std::unique_lock lock(in.mu);
  if (!in.driver_waker) in.driver_waker = cx;
  const Instant now = in.runtime->now();

  in.limiter.start_cycle(in.runtime->now());
  auto recv = drive_recv(in, now, cx);
  in.limiter.finish_cycle(in.runtime->now());
  if (!recv) return IoResult<void>(std::unexpected(std::move(recv.error())));
  bool keep_going = *recv;

  // What the connections reported.
  for (std::size_t n = 0;; ++n) {
    if (n == kMaxEventsPerPass) {
      keep_going = true;
      break;
    }
    auto r = in.events_rx.poll_recv(cx);
    if (!r) break;
    if (!*r) common::fatal("EndpointInner owns one sender");
    auto [handle, event] = std::move(**r);
    if (event.is_draining()) {
      if (in.live_connections > 0 && --in.live_connections == 0) in.idle_notify.notify_waiters();
    } else if (event.is_drained()) {
      in.connections.erase(handle.value);  // closes the connection's channel
    }
    if (auto ce = in.endpoint.handle_event(handle, event)) {
      auto* tx = in.connections.find(handle.value);
      if (!tx) common::fatal("an event for a connection with no channel");
      tx->send(ConnectionDriverEvent{std::move(*ce)});
    }
  }

  // Proven attempts that waited for room in their source's share, now that handshakes ended.
  for (;;) {
    in.response_buf.clear();
    auto ev = in.endpoint.start_waiting(now, in.response_buf);
    if (!ev) break;
    if (auto* inc = ev->new_connection()) {
      in.queue_incoming(std::move(*inc));
    } else if (auto* t = ev->response()) {
      in.send_response(*t);
    }
  }

  if (!in.incoming.empty()) in.accept_notify.notify_waiters();

  // Attempts queued or handed out before the close may still be accepted: their connections need
  // this driver.
  const bool attempts_left = !in.incoming.empty() || in.undecided > 0;
  if (in.connections.empty() &&
      (in.live_handles.load(std::memory_order_acquire) == 0 || (in.closed && !attempts_left))) {
    ORV_TRACE(kEndpointTarget, "endpoint driver stopping");
    return IoResult<void>{};
  }
  lock.unlock();
  if (keep_going) cx.wake();
  return std::nullopt;
}

IoResult<bool> EndpointDriver::drive_recv(EndpointInner& in, Instant now, const Waker& cx) {
  const std::size_t chunk = in.recv_buf.size() / kRecvBatch;
  if (chunk == 0) common::fatal("chunk size must be non-zero");
  std::array<std::span<uint8_t>, kRecvBatch> bufs;
  for (std::size_t i = 0; i < kRecvBatch; ++i) bufs[i] = std::span<uint8_t>(in.recv_buf.data() + i * chunk, chunk);
  for (;;) {
    auto r = in.socket->poll_recv(bufs, in.recv_meta, cx);
    if (!r) return false;
    if (!*r) {
      if (r->error().os_code == ECONNRESET) continue;
      return std::unexpected(std::move(r->error()));
    }
    const std::size_t n = **r;
    in.limiter.record_work(n);
    for (std::size_t i = 0; i < n; ++i) handle_message(in, now, bufs[i], in.recv_meta[i]);
    if (!in.limiter.allow_work(in.runtime->now())) return true;
  }
}

void EndpointDriver::handle_message(EndpointInner& in, Instant now, std::span<const uint8_t> data,
                                    const velk_udp::ReceiveMeta& meta) {
  // A datagram cut short by its buffer is not passed on as if whole.
  if (meta.truncated || meta.len == 0) return;
  const std::span<const uint8_t> message = data.first(std::min(meta.len, data.size()));
  const std::size_t stride = meta.stride == 0 ? message.size() : meta.stride;
  const velk_proto::NetworkPath path{normalize_source(meta.addr), meta.dst_ip};
  std::optional<velk_proto::EcnCodepoint> ecn;
  if (meta.ecn) ecn = velk_proto::EcnCodepoint(uint8_t(*meta.ecn));
  // Each datagram is read in place in the receive buffer; only one that is kept is copied, once,
  // into pooled storage. Dropped or answered datagrams cost no copy and no allocation.
  struct Current {
    EndpointInner& in;
    std::span<const uint8_t> datagram;
  } cur{in, {}};
  // Captures one pointer: the function keeps it without allocating.
  const std::function<common::BytesMut()> own = [c = &cur] { return c->in.keep_datagram(c->datagram); };
  for (std::size_t at = 0; at < message.size(); at += stride) {
    cur.datagram = message.subspan(at, std::min(stride, message.size() - at));
    in.response_buf.clear();
    auto ev = in.endpoint.handle_datagram(now, path, ecn, cur.datagram, own, in.response_buf);
    if (!ev) continue;
    if (auto* routed = ev->connection_event()) {
      auto* tx = in.connections.find(routed->handle.value);
      if (!tx) common::fatal("an event for a connection with no channel");
      tx->send(ConnectionDriverEvent{std::move(routed->event)});
    } else if (auto* inc = ev->new_connection()) {
      in.queue_incoming(std::move(*inc));
    } else if (auto* t = ev->response()) {
      in.send_response(*t);
    }
  }
}

void EndpointDriver::release() {
  if (!inner_) return;
  std::shared_ptr<EndpointInner> in = std::move(inner_);
  ConnectionSenders connections;
  {
    std::lock_guard lock(in->mu);
    in->driver_lost = true;
    in->accept_notify.notify_waiters();
    connections.swap(in->connections);
    in->live_connections = 0;
    // Waiters already parked would otherwise wait for a count nobody will ever lower again.
    in->idle_notify.notify_waiters();
  }
  // Dropping the senders closes every connection's channel; each connection then ends.
}

}  // namespace velk
