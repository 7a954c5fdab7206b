#pragma once
// Loss recovery of one packet-number space on one path (RFC 9002): which sent packets are lost by
// the packet and time thresholds, when the next time-threshold check is due, whether the losses
// amount to persistent congestion, and the reaction to them (flight accounting, frames queued
// again, black-hole detection, MTU probes, the congestion controller).
//
// These functions work on the parts of a connection they are handed in a `RecoveryEnv`, so that
// they can be driven and tested without a whole connection.
#include <cstdint>
#include <optional>
#include <vector>

#include "common/boxed_optional.hpp"
#include "common/time.hpp"
#include "velk-proto/config.hpp"
#include "velk-proto/connection/path_data.hpp"
#include "velk-proto/connection/space_id.hpp"
#include "velk-proto/connection/spaces.hpp"
#include "velk-proto/path_id.hpp"

namespace velk_proto::connection {

namespace streams {
struct StreamsState;
}
struct PathCounters;

// An ACK_FREQUENCY frame sent and not yet acknowledged: once it is, the peer uses its delay.
struct AckFrequencyInFlight {
  uint64_t packet_number = 0;
  PathId path;
  Duration requested{};
};

// The parts of a connection that loss recovery and ACK processing touch for one (space, path).
struct RecoveryEnv {
  SpaceId space_id = SpaceId::Data;
  PathId path_id;
  PacketSpace& space;  // its pending frames and the number spaces of all paths
  PathState& path;
  PathCounters& stats;
  streams::StreamsState& streams;
  const TransportConfig& config;  // packet/time thresholds, persistent-congestion factor
  AckDelayState& ack_delay;
  common::BoxedOptional<AckFrequencyInFlight>* ack_frequency_in_flight = nullptr;
  uint8_t ack_delay_exponent = 3;  // the peer's

  PacketNumberSpace& pns() { return space.lookup(path_id); }
  // The ACK delay a probe timeout allows for: the larger of the peer's max_ack_delay, the delay
  // requested last and the one of an ACK_FREQUENCY frame still in flight.
  Duration pto_ack_delay() const;
};

struct LostPackets {
  std::vector<uint64_t> packets;  // ascending; the lost MTU probe is not among them
  std::optional<uint64_t> mtu_probe;
  bool persistent_congestion = false;
  uint64_t lost_bytes = 0;

  bool empty() const { return packets.empty() && !mtu_probe; }
};

// What the reaction to a loss asks of the caller.
struct LossOutcome {
  // The path fell back to the base MTU: oversized queued datagrams must go.
  bool black_hole = false;
};

// The RTT the time threshold multiplies: the larger of the latest and the smoothed value.
Duration loss_delay_base(const RttEstimator& rtt);
// max(RTT × time threshold, 1 ms), RTT being `loss_delay_base`.
Duration loss_delay(const RttEstimator& rtt, double time_threshold);
// (PTO base + ACK delay) × factor; none when that does not fit.
std::optional<Duration> persistent_congestion_period(const RttEstimator& rtt, Duration pto_ack_delay,
                                                     uint32_t factor);

// Finds the lost packets of the space below its largest acknowledged packet and sets the space's
// loss time. Persistent congestion is only reported when `due_to_ack`. Cost: one walk over the
// remembered sent packets below the largest acknowledged one.
LostPackets detect_lost_packets(RecoveryEnv& env, Instant now, bool due_to_ack);

// Takes the lost packets out of the record and out of flight, queues their frames again and tells
// the black-hole detector, MTU discovery and the congestion controller.
LossOutcome on_packets_lost(RecoveryEnv& env, Instant now, LostPackets lost);

// A CE mark: real congestion, so the open episode's reductions are no longer to be undone.
void on_congestion_signal(PathData& data);

// The space's keys are gone, so none of its packets declared lost can be acknowledged any more:
// its loss records are dropped, and an open episode they counted in is taken as real loss (it
// could otherwise never be undone, nor closed by later losses, which would join it).
void forget_lost_packets(PathData& data, PacketNumberSpace& pns);

// A packet declared lost was acknowledged: the path's reordering thresholds grow to cover it, and
// when it was the last outstanding loss of the current congestion episode, the controller undoes
// that episode's reduction. True when it did.
bool on_spurious_loss(RecoveryEnv& env, Instant now, uint64_t number, const LostPacket& lost, uint64_t largest_acked);

// Detection followed by the reaction.
LossOutcome detect_and_handle_losses(RecoveryEnv& env, Instant now, bool due_to_ack);

}  // namespace velk_proto::connection
