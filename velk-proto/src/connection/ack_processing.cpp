#include "velk-proto/connection/ack_processing.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/log.hpp"
#include "velk-proto/connection/connection.hpp"
#include "velk-proto/connection/streams/state.hpp"
#include "saturating.hpp"

namespace velk_proto::connection {

namespace {
constexpr std::string_view kAckTarget = "velk_proto::connection";

// Collects ascending numbers into runs, one range insert per run.
class RunCollector {
 public:
  explicit RunCollector(ArrayRangeSet& out) : out_(out) {}
  void add(uint64_t n) {
    if (len_ != 0 && start_ + len_ == n) {
      ++len_;
      return;
    }
    flush();
    start_ = n;
    len_ = 1;
  }
  void flush() {
    if (len_ != 0) out_.insert(start_, start_ + len_);
    len_ = 0;
  }

 private:
  ArrayRangeSet& out_;
  uint64_t start_ = 0;
  uint64_t len_ = 0;
};

// The remembered packets inside the frame's ranges. Either each range is looked up number by
// number (when the ranges name no more numbers than packets are held) or the record is walked
// once beside the ranges; both cost at most the packets held plus the ranges.
ArrayRangeSet newly_acked(const PacketNumberSpace& pns, const ArrayRangeSet& ranges) {
  ArrayRangeSet out;
  const std::optional<uint64_t> first = pns.sent_packets.first();
  if (!first) return out;
  RunCollector runs(out);

  unsigned __int128 span = 0;
  for (const auto& r : ranges)
    if (r.end > *first) span += r.end - std::max(r.start, *first);
  if (span <= pns.sent_packets.size() + ranges.len()) {
    for (const auto& r : ranges)
      for (uint64_t n = std::max(r.start, *first); n < r.end; ++n)
        if (pns.sent_packets.contains(n)) runs.add(n);
  } else {
    auto it = ranges.begin();
    const auto end = ranges.end();
    pns.sent_packets.for_each([&](uint64_t n, const SentPacketRecord&) {
      while (it != end && it->end <= n) ++it;
      if (it == end) return false;
      if (n >= it->start) runs.add(n);
      return true;
    });
  }
  runs.flush();
  return out;
}

// Acknowledged STREAM frames of one stream that continue each other (a bulk sender's packets,
// acknowledged in order) reach the stream as one range: one lookup and one release of the send
// buffer per run instead of per packet. The stream ends up as with one call per frame.
class StreamAckRun {
 public:
  explicit StreamAckRun(streams::StreamsState& streams) : streams_(streams) {}
  void add(const StreamMeta& meta) {
    if (open_ && meta.id == run_.id && meta.start == run_.end && !run_.fin) {
      run_.end = meta.end;
      run_.fin = meta.fin;
      return;
    }
    flush();
    run_ = meta;
    open_ = true;
  }
  void flush() {
    if (open_) streams_.on_stream_frame_acked(run_);
    open_ = false;
  }

 private:
  streams::StreamsState& streams_;
  StreamMeta run_;
  bool open_ = false;
};

void release_acked_packet(RecoveryEnv& env, Instant now, uint64_t number, const SentPacketRecord& packet,
                          StreamAckRun& stream_acks) {
  PathData& data = env.path.data;
  // A packet sent before a migration still leaves the flight of the record it was counted in;
  // only the current generation's controller hears of it.
  env.path.remove_in_flight(packet.path_generation, packet.size, packet.ack_eliciting);
  if (packet.path_generation == data.generation && packet.ack_eliciting)
    data.controller->on_ack(now, packet.time_sent, packet.size, number, data.app_limited, data.rtt);
  if (packet.retransmits) {
    // A reset is settled after the stream data acknowledged before it, as frame by frame.
    stream_acks.flush();
    for (const StreamCode& r : packet.retransmits->reset_stream) env.streams.on_reset_acked(r.id);
  }
  for (const StreamMeta& meta : packet.stream_frames) stream_acks.add(meta);
}
}  // namespace

Duration ack_delay_of(SpaceId space, uint64_t encoded, uint8_t exponent, Duration peer_max_ack_delay) {
  if (space != SpaceId::Data) return Duration::zero();
  const uint64_t us = exponent >= 64 || encoded > (std::numeric_limits<uint64_t>::max() >> exponent)
                          ? std::numeric_limits<uint64_t>::max()
                          : encoded << exponent;
  const uint64_t cap_us = uint64_t(std::max<Duration::rep>(0, peer_max_ack_delay.count())) / 1000;
  return std::min(common::micros_saturating(std::min(us, cap_us)), peer_max_ack_delay);
}

void on_packet_acked(RecoveryEnv& env, Instant now, uint64_t number, const SentPacketRecord& packet) {
  StreamAckRun stream_acks(env.streams);
  release_acked_packet(env, now, number, packet, stream_acks);
  stream_acks.flush();
}

void process_ecn(RecoveryEnv& env, Instant now, uint64_t newly, const EcnCounts& e, Instant largest_sent,
                 uint64_t largest) {
  PacketNumberSpace& pns = env.pns();
  const EcnCounts c = pns.ecn_feedback;
  std::string_view failure;
  if (e.ect0 < c.ect0) {
    failure = "peer ECT(0) count regression";
  } else if (e.ect1 < c.ect1) {
    failure = "peer ECT(1) count regression";
  } else if (e.ce < c.ce) {
    failure = "peer CE count regression";
  } else {
    // Counts are varints (< 2^62): these sums cannot overflow 64 bits.
    const uint64_t ect0_ce = (e.ect0 - c.ect0) + (e.ce - c.ce);
    if (ect0_ce + (e.ect1 - c.ect1) < newly) failure = "ECN bleaching";
    else if (e.ect1 != c.ect1 || ect0_ce < newly) failure = "ECN corruption";
  }
  if (!failure.empty()) {
    ORV_DEBUG(kAckTarget, fmt::format("halting ECN due to verification failure: {}", failure));
    env.path.data.sending_ecn = false;
    pns.ecn_feedback = EcnCounts{};
    return;
  }
  const bool ce_grew = e.ce > c.ce;
  pns.ecn_feedback = e;
  if (ce_grew) {
    env.stats.congestion_events = sat_add(env.stats.congestion_events, 1);
    env.path.data.controller->on_congestion_event(now, largest_sent, false, true, 0, largest);
    on_congestion_signal(env.path.data);
  }
}

std::expected<AckOutcome, TransportError> process_ack_frame(RecoveryEnv& env, Instant now, const AckView& ack) {
  PacketNumberSpace& pns = env.pns();
  PathData& data = env.path.data;
  AckOutcome out;

  if (ack.largest >= pns.next_packet_number)
    return std::unexpected(TransportError::protocol_violation("unsent packet acked"));

  const bool advanced = !pns.largest_acked_packet || ack.largest > *pns.largest_acked_packet;
  if (advanced) {
    pns.largest_acked_packet = ack.largest;
    if (const SentPacketRecord* rec = pns.sent_packets.get(ack.largest)) pns.largest_acked_packet_sent = rec->time_sent;
  }

  // Losses we declared that the peer received after all.
  if (pns.lost_packets) {
    auto& lost = *pns.lost_packets;
    for (const auto& r : ack.ranges) {
      auto it = lost.lower_bound(r.start);
      while (it != lost.end() && it->first < r.end) {
        out.spurious_loss |= on_spurious_loss(env, now, it->first, it->second, ack.largest);
        it = lost.erase(it);
      }
    }
    if (lost.empty()) pns.lost_packets.reset();
  }

  // A peer acknowledging a number we skipped acknowledges blindly.
  if (pns.pn_skip && pns.pn_skip->last_skipped) {
    for (const auto& r : ack.ranges)
      if (r.contains(*pns.pn_skip->last_skipped))
        return std::unexpected(TransportError::protocol_violation("unsent packet acked"));
  }
  const ArrayRangeSet newly = newly_acked(pns, ack.ranges);

  bool ack_eliciting_acked = false;
  StreamAckRun stream_acks(env.streams);
  for (const auto& r : newly) {
    for (uint64_t n = r.start; n < r.end; ++n) {
      pns.consume_sent_packet(n, [&](const SentPacketRecord& packet) {
        ++out.newly_acked;
        // The peer has seen these ACKs: what they covered need not be acknowledged again.
        for (const auto& [p, largest] : packet.largest_acked)
          if (PacketNumberSpace* other = env.space.find(p))
            other->ack.ranges.remove(0, largest == std::numeric_limits<uint64_t>::max() ? largest : largest + 1);
        ack_eliciting_acked |= packet.ack_eliciting;
        if (data.mtud.on_probe_acked(env.space_id, n, packet.size)) data.controller->on_mtu_update(data.current_mtu());
        if (env.ack_frequency_in_flight && *env.ack_frequency_in_flight &&
            (*env.ack_frequency_in_flight)->path == env.path_id &&
            (*env.ack_frequency_in_flight)->packet_number == n) {
          env.ack_delay.peer_max_ack_delay = (*env.ack_frequency_in_flight)->requested;
          env.ack_frequency_in_flight->reset();
        }
        release_acked_packet(env, now, n, packet, stream_acks);
      });
    }
  }
  stream_acks.flush();

  data.controller->on_acks_processed(now, data.in_flight_bytes, data.app_limited, pns.largest_acked_packet);

  if (advanced && ack_eliciting_acked && pns.largest_acked_packet_sent) {
    const Duration delay =
        ack_delay_of(env.space_id, ack.delay, env.ack_delay_exponent, env.ack_delay.peer_max_ack_delay);
    const Duration sample = now.saturating_since(*pns.largest_acked_packet_sent);
    data.rtt.update(delay, sample);
    out.rtt_sampled = true;
    if (!data.first_packet_after_rtt_sample)
      data.first_packet_after_rtt_sample = std::pair(env.space_id, pns.next_packet_number);
  }

  out.loss = detect_and_handle_losses(env, now, true);

  // A server's peer has always completed address validation.
  data.pto_count = 0;

  if (data.sending_ecn) {
    if (ack.ecn) {
      if (advanced)
        process_ecn(env, now, out.newly_acked, *ack.ecn, pns.largest_acked_packet_sent.value_or(now), ack.largest);
    } else {
      ORV_DEBUG(kAckTarget, "ECN not acknowledged by peer");
      data.sending_ecn = false;
    }
  }
  return out;
}

}  // namespace velk_proto::connection
