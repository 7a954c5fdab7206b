/*
 * Does the work of a tunnel that HTTP/2 and HTTP/3 share: mounting its io, sending datagrams to
 * the targets, running timers, reporting drops and handling stream input and its end. On the way
 * to the targets, the tunnel hands over one batch at a time, which stays in io.pending until the
 * socket has answered for it.
 */
#include "masque/proxy/tunnel/socket_io.hpp"

#include <variant>

#include "common/async/poll_timer.hpp"
#include "common/log.hpp"
#include "masque-proto/capsule.hpp"
#include "velk-udp/transmit.hpp"

namespace masque::proxy::tunnel {

using common::log::kv;
using masque_proto::proxy::TransmitBatch;
using masque_proto::proxy::Tunnel;
using masque_proto::proxy::TunnelRunState;

namespace {
constexpr std::string_view kIncompleteCapsule = "MASQUE stream closed with an incomplete capsule";
}  // namespace

std::optional<common::IoError> flush_to_targets(ProxySocketIo& io, masque_proto::proxy::Tunnel& tunnel,
                                                const common::async::Waker& waker) {
  if (!io.sender) return std::nullopt;
  const std::size_t max_segments = io.sender->max_transmit_segments();
  std::size_t sent = 0;
  for (;;) {
    if (!io.pending) {
      io.pending = tunnel.take_transmit_parts(max_segments, io.parts);
      if (!io.pending) return std::nullopt;
    }
    velk_udp::Transmit t;
    std::size_t count = 1;
    if (const auto* s = std::get_if<TransmitBatch::Single>(&io.pending->kind)) {
      t.destination = s->target;
      t.contents = s->payload.span();
    } else {
      const auto& g = std::get<TransmitBatch::Segmented>(io.pending->kind);
      t.destination = g.target;
      t.parts = io.parts;
      t.segment_size = g.segment_size;
      // Rounded up, as the last segment may be short: 2500 bytes in segments of 1200 count as
      // (2500 + 1199) / 1200 = 3 datagrams.
      count = (g.len + g.segment_size - 1) / g.segment_size;
    }
    auto r = io.sender->poll_send(t, waker);
    if (!r) return std::nullopt;  // the socket wakes the task when it can take it
    // The transmit points into the batch, so it is let go only after the socket has answered. A
    // batch that failed goes too and is not tried again.
    io.drop_pending();
    if (!*r) return std::move(r->error());
    sent += count;
    if (sent >= kTargetFlushDatagrams) {
      // Without this the rest of the queue would wait for an unrelated wake-up.
      if (!tunnel.transmit_queue.empty()) waker.wake();
      return std::nullopt;
    }
  }
}

MountedIo::MountedIo() = default;
MountedIo::MountedIo(MountedIo&&) noexcept = default;
MountedIo& MountedIo::operator=(MountedIo&&) noexcept = default;
// Defaulted where PollTimer is a complete type, which destroying the owned timer requires.
MountedIo::~MountedIo() = default;

MountedIo mount_io(Tunnel& tunnel, BoundProxySocket bound, std::unique_ptr<common::async::PollTimer> timer,
                   MountLimits limits, common::Instant now) {
  tunnel.assignment_timeout = std::chrono::seconds(5);
  tunnel.mount(bound.endpoint.bind_addr, limits.queue_limit, limits.client_byte_budget, limits.write_limit, now);
  MountedIo io;
  io.own_endpoint = bound.endpoint.bind_addr;
  io.socket = ProxySocketIo(std::move(bound.socket), std::move(bound.sender));
  io.timer = std::move(timer);
  return io;
}

void log_drops(DropLog& log, const Tunnel& tunnel, const common::SocketAddr& endpoint, common::Instant now, std::string_view target) {
  const uint64_t total = tunnel.tx_dropped + tunnel.rx_dropped;
  // reported moves only when a line is written, so drops within the interval are carried over:
  // with 10 reported and 25 in total, the next line says new=15.
  if (total == log.reported) return;
  if (log.last && now - *log.last < kDropLogInterval) return;
  ORV_DEBUG(target, "the MASQUE tunnel dropped datagrams for want of room", kv("endpoint", endpoint),
            kv("new", total - log.reported), kv("to_client", tunnel.tx_dropped), kv("from_client", tunnel.rx_dropped));
  log.reported = total;
  log.last = now;
}

// Handles due deadlines one after another, since handling one may set the next. A past deadline
// fires with the current time, a future one only once the timer reports it, and then with the
// deadline as its time. Without a timer, future deadlines wait for a later call.
void timer_step(common::async::PollTimer* timer, Tunnel& tunnel, const common::async::Waker& waker, common::Instant now) {
  for (;;) {
    const auto deadline = tunnel.next_deadline();
    if (!deadline) return;  // an armed timer may still wake the task once; the poll then finds nothing to do
    common::Instant fired_at = now;
    if (*deadline > now) {
      if (!timer || !timer->poll(*deadline, waker)) return;
      fired_at = *deadline;
    }
    if (!tunnel.on_timer(fired_at)) return;
  }
}

// chunk is input and output: on success it holds what the tunnel handed back, on a malformed
// stream it is left empty and the tunnel is ended.
bool accept_stream_data(Tunnel& tunnel, common::Bytes& chunk, common::Instant now, const masque_proto::CapsuleGate& gate,
                        std::string_view target) {
  auto r = tunnel.handle_stream_data(std::exchange(chunk, common::Bytes{}), now, gate);
  if (!r) {
    ORV_DEBUG(target, "the tunnel's capsule stream is malformed", kv("error", r.error().display()));
    tunnel.end();
    return false;
  }
  chunk = std::move(*r);
  return true;
}

void on_stream_end(Tunnel& tunnel, std::string_view target) {
  ORV_DEBUG(target, "the client ended the tunnel's stream");
  // Bytes still buffered belong to a capsule that can no longer be completed, so the tunnel ends
  // as it does on malformed input. With an empty buffer, a running tunnel is merely stopped.
  if (!tunnel.stream_buffer.empty()) {
    tunnel.stream_buffer.clear();
    tunnel.end();
    ORV_DEBUG(target, "the stream ended mid-capsule",
              kv("error", masque_proto::CapsuleDecodeError::malformed(kIncompleteCapsule).display()));
  } else if (tunnel.is_running()) {
    tunnel.run_state = TunnelRunState::Stopped;
  }
}

}  // namespace masque::proxy::tunnel
