// The connection's side of loss recovery: which path and space an acknowledgement or a loss
// belongs to, and the reactions that reach beyond one path (datagrams after a black hole, the
// loss-detection timer).
#include <algorithm>

#include "common/fatal.hpp"
#include "common/log.hpp"
#include "velk-proto/connection/ack_processing.hpp"
#include "velk-proto/connection/connection.hpp"
#include "velk-proto/connection/loss_detection.hpp"

namespace velk_proto::connection {

namespace {
constexpr std::string_view kRecoveryTarget = Connection::kTarget;

}  // namespace

// After a black hole the MTU fell back: queued datagrams that no longer fit a packet can never be
// sent. Dropping them may unblock the application's sends.
void Connection::drop_unsendable_datagrams() {
  if (!peer_params.max_datagram_frame_size || !datagrams) return;
  const uint64_t peer = peer_params.max_datagram_frame_size->into_inner();
  const uint64_t frame_limit = peer > 9 ? peer - 9 : 0;
  const std::size_t overhead = packet_overhead() + 9;
  const std::size_t mtu = current_mtu();
  const uint64_t mtu_limit = mtu > overhead ? mtu - overhead : 0;
  const bool was_blocked = datagrams->send_blocked;
  if (datagrams->drop_oversized(std::size_t(std::min(frame_limit, mtu_limit))) && was_blocked) {
    datagrams->send_blocked = false;
    events.emplace_back(app_event::DatagramsUnblocked{});
  }
}

RecoveryEnv Connection::recovery_env(SpaceId space_id, PathId path_id) {
  auto it = paths.find(path_id);
  if (it == paths.end()) common::fatal("known path");
  PacketSpace& ps = space(spaces, space_id);
  ps.lookup(path_id);  // a missing number space is a broken invariant
  const uint64_t exponent = peer_params.ack_delay_exponent;
  return RecoveryEnv{space_id,
                     path_id,
                     ps,
                     it->second,
                     path_stats_mut(path_id),
                     streams,
                     *config,
                     ack_delay,
                     &ack_frequency_in_flight,
                     uint8_t(std::min<uint64_t>(exponent, 255))};
}

std::expected<void, TransportError> Connection::handle_ack(Instant now, SpaceId space_id, PathId path_id,
                                                           const AckView& ack) {
  if (!space(spaces, space_id).find(path_id) || !paths.contains(path_id)) {
    if (abandoned_paths.contains(path_id)) {
      ORV_TRACE(kRecoveryTarget, "silently ignoring PATH_ACK on discarded path");
      return {};
    }
    return std::unexpected(TransportError::protocol_violation("received PATH_ACK with path ID never used"));
  }
  RecoveryEnv env = recovery_env(space_id, path_id);
  auto outcome = process_ack_frame(env, now, ack);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (outcome->loss.black_hole) drop_unsendable_datagrams();
  set_loss_detection_timer(now, path_id);
  return {};
}

void Connection::run_loss_detection(Instant now, SpaceId space_id, PathId path_id, bool due_to_ack) {
  RecoveryEnv env = recovery_env(space_id, path_id);
  handle_packets_lost(now, space_id, path_id, detect_lost_packets(env, now, due_to_ack));
}

void Connection::handle_packets_lost(Instant now, SpaceId space_id, PathId path_id, LostPackets lost) {
  RecoveryEnv env = recovery_env(space_id, path_id);
  const LossOutcome outcome = on_packets_lost(env, now, std::move(lost));
  if (outcome.black_hole) drop_unsendable_datagrams();
}

}  // namespace velk_proto::connection
