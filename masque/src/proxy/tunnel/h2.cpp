#include "masque/proxy/tunnel/h2.hpp"

#include <algorithm>

#include "common/async/poll_timer.hpp"
#include "common/log.hpp"

namespace masque::proxy::tunnel::h2 {

namespace {
constexpr std::string_view kTarget = "masque::proxy::tunnel::h2";
using common::log::kv;
using masque_proto::proxy::Tunnel;
using masque_proto::proxy::TunnelRunState;

PollOutcome fail(H2Tunnel& h, common::IoError e) {
  h.finished = true;
  return PollOutcome{false, std::move(e)};
}

}  // namespace

H2Tunnel::H2Tunnel() = default;
H2Tunnel::H2Tunnel(H2Tunnel&&) noexcept = default;
H2Tunnel& H2Tunnel::operator=(H2Tunnel&&) noexcept = default;
H2Tunnel::~H2Tunnel() = default;

H2Tunnel mount(Tunnel& tunnel, const masque_proto::proxy::ProxyEndpoint& endpoint, std::unique_ptr<velk_udp::DatagramSocket> socket,
               std::unique_ptr<velk_udp::DatagramSender> sender, std::unique_ptr<common::async::PollTimer> timer, common::Instant now) {
  tunnel.assignment_timeout = std::chrono::seconds(5);
  tunnel.mount(endpoint.bind_addr, kQueueLimit, kClientByteBudget, kStreamCapacityTarget, now);
  H2Tunnel h;
  h.own_endpoint = endpoint.bind_addr;
  h.socket = ProxySocketIo(std::move(socket), std::move(sender));
  h.timer = std::move(timer);
  return h;
}

std::optional<ReadEvent> poll_read(TunnelStream& stream, const common::async::Waker& waker) {
  auto ev = stream.poll_data(waker);
  if (!ev) return std::nullopt;
  if (const auto* chunk = std::get_if<common::Bytes>(&*ev)) {
    if (auto r = stream.release_capacity(chunk->size()); !r) return ReadEvent{std::move(r.error())};
  }
  return ev;
}

std::expected<void, common::IoError> poll_write(TunnelStream& stream, const common::Bytes& chunk) {
  auto r = stream.send_data(chunk);
  if (!r) {
    ORV_DEBUG(kTarget, "failed to write to the tunnel's stream", kv("error", r.error().display()));
    return std::unexpected(std::move(r.error()));
  }
  return {};
}

std::expected<std::size_t, common::IoError> poll_capacity(H2Tunnel& h, TunnelStream& stream, const common::async::Waker& waker) {
  const std::size_t current = stream.capacity();
  if (current >= h.capacity_target) return current;
  stream.reserve_capacity(h.capacity_target);
  auto ev = stream.poll_capacity(waker);
  if (!ev) return current;
  if (std::holds_alternative<std::size_t>(*ev)) {
    const std::size_t now_available = stream.capacity();
    // Another pass uses what was granted; a grant that added nothing must not make the task spin.
    if (now_available > current) waker.wake();
    return now_available;
  }
  return std::unexpected(common::IoError::other("the tunnel's send stream closed while waiting for capacity"));
}

std::optional<common::IoError> flush_to_client(H2Tunnel& h, Tunnel& tunnel, TunnelStream& stream, const common::async::Waker& waker) {
  for (;;) {
    auto capacity = poll_capacity(h, stream, waker);
    if (!capacity) return std::move(capacity.error());
    h.write_chunks.clear();
    // Whole capsules only, straight from the buffers they were encoded into.
    if (tunnel.take_client_chunks(*capacity, h.write_chunks) == 0) return std::nullopt;
    for (const auto& chunk : h.write_chunks) {
      if (auto w = poll_write(stream, chunk); !w) {
        h.write_chunks.clear();
        return std::move(w.error());
      }
    }
    h.write_chunks.clear();
  }
}

std::optional<common::IoError> flush_to_targets(H2Tunnel& h, Tunnel& tunnel, const common::async::Waker& waker) {
  return tunnel::flush_to_targets(h.socket, tunnel, waker);
}

static PollOutcome poll_io(H2Tunnel& h, Tunnel& tunnel, TunnelStream& stream, const common::async::Waker& waker,
                           UdpRecvBatch& batch, common::Instant now) {
  if (h.finished || !tunnel.is_running()) return {};

  // The client's capsules.
  for (int chunks = 0;; ++chunks) {
    if (!tunnel.is_running()) break;
    if (chunks == kReadChunksPerPoll) {
      waker.wake();
      break;
    }
    // The stream is flow-controlled: rather than overrun the transmit queue (and shed what the
    // client sent), send what is queued, and leave the rest of the stream unread, its window
    // closed, until the socket takes more (the socket, or the flush when it stopped after its
    // share, wakes the task).
    if (h.socket.sender && tunnel.transmit_queue.size() >= tunnel.queue_limit / 2) {
      if (auto e = flush_to_targets(h, tunnel, waker)) return fail(h, std::move(*e));
      if (tunnel.transmit_queue.size() >= tunnel.queue_limit / 2) break;
    }
    auto ev = poll_read(stream, waker);
    if (!ev) break;
    if (auto* chunk = std::get_if<common::Bytes>(&*ev)) {
      if (!accept_stream_data(tunnel, std::move(*chunk), now, kTarget)) break;
      if (auto e = flush_to_client(h, tunnel, stream, waker)) return fail(h, std::move(*e));
    } else if (std::holds_alternative<StreamEnd>(*ev)) {
      on_stream_end(tunnel, kTarget);
      break;
    } else {
      return fail(h, std::move(std::get<common::IoError>(*ev)));
    }
  }

  if (!tunnel.is_running()) {
    // The last output goes out once more before the driver removes the tunnel.
    if (tunnel.run_state == TunnelRunState::Ending) h.socket.drop_pending();
    if (auto e = flush_to_targets(h, tunnel, waker)) return fail(h, std::move(*e));
    if (auto e = flush_to_client(h, tunnel, stream, waker)) return fail(h, std::move(*e));
    timer_step(h.timer.get(), tunnel, waker, now);
    return {};
  }

  if (auto e = flush_to_targets(h, tunnel, waker)) return fail(h, std::move(*e));

  int rounds = 0;
  while (rounds < kReceiveRounds) {
    if (!tunnel.client_queue.empty()) {
      if (auto e = flush_to_client(h, tunnel, stream, waker)) return fail(h, std::move(*e));
      // The client is not taking what it has: leave the socket alone until it does.
      if (!tunnel.client_queue.empty()) break;
    }
    auto received = batch.prepare(*h.socket.socket, waker);
    if (!received) break;
    if (!*received) return fail(h, std::move(received->error()));
    UdpRecvBatch::Cursor cursor{**received};
    std::size_t n = 0;
    while (auto d = batch.next_datagram(cursor)) {
      // The one copy of the payload: into the buffer that goes to the client.
      tunnel.relay_to_client(d->source, d->bytes);
      if (++n % kTargetFlushDatagrams == 0) {
        if (auto e = flush_to_client(h, tunnel, stream, waker)) return fail(h, std::move(*e));
      }
    }
    ++rounds;
    if (auto e = flush_to_client(h, tunnel, stream, waker)) return fail(h, std::move(*e));
  }
  if (rounds == kReceiveRounds) waker.wake();

  if (auto e = flush_to_client(h, tunnel, stream, waker)) return fail(h, std::move(*e));
  timer_step(h.timer.get(), tunnel, waker, now);
  return PollOutcome{!h.finished && tunnel.is_running(), std::nullopt};
}

PollOutcome poll(H2Tunnel& h, Tunnel& tunnel, TunnelStream& stream, const common::async::Waker& waker, UdpRecvBatch& batch,
                 common::Instant now) {
  PollOutcome out = poll_io(h, tunnel, stream, waker, batch, now);
  log_drops(h.drop_log, tunnel, h.own_endpoint, now, kTarget);
  return out;
}

}  // namespace masque::proxy::tunnel::h2
