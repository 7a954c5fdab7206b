#pragma once
// Intake of one ACK or PATH_ACK frame for one packet-number space on one path: the newly
// acknowledged packets leave the sent-packet record and release what they carried, an RTT sample
// is taken, spuriously declared losses are noticed, loss detection runs and the peer's ECN
// feedback is checked.
//
// The frame's ranges are walked range by range against the packets actually remembered: a frame
// covering huge spans of numbers costs time in proportion to its ranges and to the sent packets
// held, never to the count of numbers it names.
#include <cstdint>
#include <expected>
#include <optional>

#include "common/time.hpp"
#include "velk-proto/connection/loss_detection.hpp"
#include "velk-proto/error.hpp"
#include "velk-proto/frame.hpp"
#include "velk-proto/range_set.hpp"

namespace velk_proto::connection {

// The parts of an ACK or PATH_ACK frame the processing reads.
struct AckView {
  uint64_t largest = 0;
  uint64_t delay = 0;  // encoded, before the peer's exponent
  const ArrayRangeSet& ranges;
  const std::optional<EcnCounts>& ecn;

  static AckView of(const frame::Ack& a) { return AckView{a.largest, a.delay, a.ranges, a.ecn}; }
  static AckView of(const frame::PathAck& a) { return AckView{a.largest, a.delay, a.ranges, a.ecn}; }
};

struct AckOutcome {
  uint64_t newly_acked = 0;  // packets released
  bool rtt_sampled = false;
  bool spurious_loss = false;
  LossOutcome loss;
};

// The ACK delay the peer reported, as a duration: in the Data space the encoded value shifted by
// the exponent (saturating), capped at the peer's max_ack_delay; zero in the other spaces.
Duration ack_delay_of(SpaceId space, uint64_t encoded, uint8_t exponent, Duration peer_max_ack_delay);

// Applies the frame to `env`'s number space, which the caller has found (an unknown or discarded
// path is the caller's to judge). Errors: PROTOCOL_VIOLATION "unsent packet acked" for a number at
// or above the next packet number or the skipped one. The caller re-arms the loss-detection timer.
std::expected<AckOutcome, TransportError> process_ack_frame(RecoveryEnv& env, Instant now, const AckView& ack);

// Releases one acknowledged packet: flight accounting of the record it was sent under (the
// current one or the one kept from before a migration), the controller for the current
// generation only, and the stream state of what it carried.
void on_packet_acked(RecoveryEnv& env, Instant now, uint64_t number, const SentPacketRecord& packet);

// Checks the peer's ECN counts against those last accepted; `newly_acked` counts the packets
// newly acknowledged, all sent ECT(0)-marked. On failure ECN is turned off for the path.
void process_ecn(RecoveryEnv& env, Instant now, uint64_t newly_acked, const EcnCounts& counts,
                 Instant largest_sent, uint64_t largest);

}  // namespace velk_proto::connection
