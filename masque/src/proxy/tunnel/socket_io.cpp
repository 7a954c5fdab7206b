#include "masque/proxy/tunnel/socket_io.hpp"

#include <variant>

#include "velk-udp/transmit.hpp"

namespace masque::proxy::tunnel {

using masque_proto::proxy::TransmitBatch;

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
      count = (g.len + g.segment_size - 1) / g.segment_size;
    }
    auto r = io.sender->poll_send(t, waker);
    if (!r) return std::nullopt;  // the socket wakes the task when it can take it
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

}  // namespace masque::proxy::tunnel
