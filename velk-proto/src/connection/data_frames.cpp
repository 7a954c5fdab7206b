// Frames of 0-RTT and 1-RTT packets, as far as the handshake and the close need them: CRYPTO,
// ACK, PING and the peer's close. The other frame kinds are decoded and counted here and take
// effect once the full data-space frame intake is in place.
#include <fmt/format.h>

#include "common/log.hpp"
#include "velk-proto/connection/connection.hpp"
#include "velk-proto/connection/rtt.hpp"

namespace velk_proto::connection {

namespace {
constexpr std::string_view kTarget = Connection::kTarget;
}

// Until the transmit side's ACK processing takes this over: only the check that the peer does not
// acknowledge a number we never sent (which exposes a peer acknowledging blindly).
std::expected<void, TransportError> Connection::process_ack(Instant, SpaceId space_id, PathId path_id,
                                                            const frame::Ack& ack) {
  const PacketNumberSpace* pns = space(spaces, space_id).find(path_id);
  if (!pns || ack.largest >= pns->next_packet_number ||
      (pns->pn_skip && pns->pn_skip->last_skipped && ack.ranges.contains(*pns->pn_skip->last_skipped)))
    return std::unexpected(TransportError::protocol_violation("unsent packet acked"));
  return {};
}

std::expected<void, ConnectionError> Connection::process_frames(Instant now, const NetworkPath&, PathId path_id,
                                                                uint64_t number, Packet& packet) {
  if (packet.payload.empty())
    return std::unexpected(ConnectionError(TransportError::protocol_violation("packet payload is empty")));
  const std::size_t payload_len = packet.payload.size();
  FrameIter it(std::move(packet.payload).freeze());
  bool ack_eliciting = false;
  std::optional<Close> close_frame;
  while (auto item = it.next()) {
    if (!*item) return std::unexpected(ConnectionError(item->error().to_transport_error()));
    const Frame& f = **item;
    if (f.is<frame::Padding>()) continue;
    path_stats_mut(path_id).frame_rx.record(f.ty());
    if (!f.is<frame::Ack>() && !f.is<frame::PathAck>() && !f.is<Close>()) ack_eliciting = true;
    if (const auto* c = f.get<frame::Crypto>()) {
      if (auto r = on_crypto_frame(SpaceId::Data, *c, payload_len); !r) return std::unexpected(ConnectionError(r.error()));
    } else if (const auto* ack = f.get<frame::Ack>()) {
      if (auto r = process_ack(now, SpaceId::Data, PathId::ZERO, *ack); !r)
        return std::unexpected(ConnectionError(r.error()));
    } else if (const auto* c = f.get<Close>()) {
      close_frame = *c;
    } else if (!f.is<frame::Ping>()) {
      ORV_TRACE(kTarget, fmt::format("got frame {}", f.ty().debug()));
    }
  }

  if (PacketNumberSpace* pns = space(spaces, SpaceId::Data).find(path_id)) {
    if (pns->ack.on_packet_received(now, number, ack_eliciting, pns->dedup)) {
      if (abandoned_paths.contains(path_id)) pns->ack.ack_now = true;
      else timers.set(Timer::path(path_id, PathTimer::MaxAckDelay), checked_add(now, local_ack_delay));
    }
  }
  if (close_frame) {
    ConnectionError e = close_frame->connection() ? ConnectionError(*close_frame->connection())
                                                  : ConnectionError(*close_frame->application());
    state.move_to_draining(std::move(e), endpoint_events);
    close_pending = true;
  }
  return {};
}

}  // namespace velk_proto::connection
