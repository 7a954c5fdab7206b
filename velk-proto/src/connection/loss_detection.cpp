/*
 * Decides which sent packets are lost and settles the consequences. Detection walks one packet
 * number space up to its largest acknowledged packet and judges each by packet distance and age,
 * leaving the record of sent packets as it is. The handling step then takes the lost ones out,
 * requeues their frames and informs MTU discovery and the congestion controller. Both steps lean
 * on state in PathData: reordering thresholds, raised when a packet declared lost is acknowledged
 * after all, and a congestion episode, whose reduction is reported as spurious once all its
 * counted losses prove so, unless it was confirmed first.
 */
#include "velk-proto/connection/loss_detection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/fatal.hpp"
#include "common/log.hpp"
#include "velk-proto/connection/connection.hpp"
#include "velk-proto/connection/streams/state.hpp"
#include "saturating.hpp"

namespace velk_proto::connection {

namespace {
constexpr std::string_view kLossTarget = "velk_proto::connection";
}  // namespace

// While a requested delay is in flight the peer may be using either value, so the larger one
// counts: 25 ms in force and 40 ms requested give 40 ms.
Duration RecoveryEnv::pto_ack_delay() const {
  Duration d = ack_delay.max_ack_delay();
  if (ack_frequency_in_flight && *ack_frequency_in_flight) d = std::max(d, (*ack_frequency_in_flight)->requested);
  return d;
}

Duration loss_delay_base(const RttEstimator& rtt) {
  return rtt.smoothed ? std::max(rtt.latest, *rtt.smoothed) : rtt.latest;
}

// With a latest RTT of 40 ms, a smoothed one of 32 ms and a threshold of 1.125 the result is 45
// ms. A base of 0.5 ms is raised to the 1 ms floor.
Duration loss_delay(const RttEstimator& rtt, double time_threshold) {
  const Duration base = loss_delay_base(rtt);
  // In double seconds, rounded to the nearest nanosecond (ties to even).
  const double secs = std::chrono::duration<double>(base).count() * time_threshold;
  const double ns = std::nearbyint(secs * 1e9);
  // Converting a double beyond the integer's range is undefined, so such values saturate first.
  Duration d = ns >= double(std::numeric_limits<Duration::rep>::max()) ? Duration::max()
                                                                        : Duration(Duration::rep(ns));
  return std::max(d, Duration(std::chrono::milliseconds(1)));
}

// A PTO base of 100 ms, an ack delay of 25 ms and a factor of 3 give 375 ms. On overflow there is
// no period, and detect_lost_packets then reports no persistent congestion.
std::optional<Duration> persistent_congestion_period(const RttEstimator& rtt, Duration pto_ack_delay,
                                                     uint32_t factor) {
  Duration::rep sum, product;
  if (__builtin_add_overflow(rtt.pto_base().count(), pto_ack_delay.count(), &sum)) return std::nullopt;
  if (__builtin_mul_overflow(sum, Duration::rep(factor), &product)) return std::nullopt;
  return Duration(product);
}

LostPackets detect_lost_packets(RecoveryEnv& env, Instant now, bool due_to_ack) {
  PacketNumberSpace& pns = env.pns();
  if (!pns.largest_acked_packet)
    common::fatal("detect_lost_packets only to be called if path received at least one ACK");
  const uint64_t largest = *pns.largest_acked_packet;
  PathData& data = env.path.data;
  data.reorder.decay(now, data.rtt.get(), env.config.packet_threshold, double(env.config.time_threshold));

  // Rebuilt by the walk below from the first packet that is not yet lost: its send time plus the
  // delay is when it would become lost by age alone.
  pns.loss_time.reset();
  // MTU probes are Data-space packets; a number of another space never matches one.
  const std::optional<uint64_t> probe =
      env.space_id == SpaceId::Data ? data.mtud.in_flight_probe() : std::nullopt;
  const Duration delay = loss_delay(data.rtt, data.reorder.time_threshold(double(env.config.time_threshold)));
  const std::optional<Duration> period =
      persistent_congestion_period(data.rtt, env.pto_ack_delay(), env.config.persistent_congestion_threshold);
  const uint64_t threshold = data.reorder.packet_threshold(env.config.packet_threshold);
  const auto first_after_sample = data.first_packet_after_rtt_sample;

  LostPackets out;
  std::optional<uint64_t> prev;
  // Start of a run of lost ack-eliciting packets that may span the persistent-congestion period.
  bool has_period_start = false;
  Instant period_start{};
  pns.sent_packets.for_each([&](uint64_t n, const SentPacketRecord& p) {
    if (n >= largest) return false;
    // With a threshold of 3 and packet 10 acknowledged, packet 7 is lost by distance, while 8 and
    // 9 are lost only once they are older than the delay.
    const bool lost = (largest - n >= threshold) || now.saturating_since(p.time_sent) >= delay;
    if (!lost) {
      has_period_start = false;
      if (!pns.loss_time) pns.loss_time = checked_add(p.time_sent, delay);
    } else {
      // A hole in the numbers means a packet between has left the record, for instance by being
      // acknowledged, so the run is broken: after 4 and 5, packet 7 starts afresh. A lost MTU
      // probe still updates prev and does not break it.
      if (prev != std::optional<uint64_t>(n - 1)) has_period_start = false;
      if (probe == n) {
        out.mtu_probe = n;
      } else {
        out.packets.push_back(n);
        out.lost_bytes = sat_add(out.lost_bytes, p.size);
        if (due_to_ack && p.ack_eliciting) {
          // The first qualifying packet opens the run and later ones are measured against it. With
          // a period of 375 ms, a packet sent 400 ms after the start marks persistent congestion;
          // one sent exactly 375 ms after does not.
          if (has_period_start) {
            if (period && p.time_sent - period_start > *period) out.persistent_congestion = true;
          } else if (first_after_sample &&
                     std::pair(first_after_sample->first, first_after_sample->second) < std::pair(env.space_id, n)) {
            has_period_start = true;
            period_start = p.time_sent;
          }
        }
      }
    }
    prev = n;
    return true;
  });
  return out;
}

LossOutcome on_packets_lost(RecoveryEnv& env, Instant now, LostPackets lost) {
  PacketNumberSpace& pns = env.pns();
  PathData& data = env.path.data;
  LossOutcome outcome;

  // Losses older than two PTO bases no longer make a later ACK look like a spurious loss: they were
  // real, and so was the reduction of the episode they counted in.
  const Duration keep = checked_mul(data.rtt.pto_base(), 2);
  CongestionEpisode& episode = data.congestion_episode;
  if (pns.lost_packets) {
    std::erase_if(*pns.lost_packets, [&](const auto& e) {
      if (now.saturating_since(e.second.time_sent) <= keep) return false;
      // The first aged-out loss of the current episode confirms it; clearing undoable keeps the
      // controller from being told again for the others.
      if (e.second.episode == episode.id && episode.undoable) {
        episode.undoable = false;
        data.controller->on_congestion_confirmed();
      }
      return true;
    });
    if (pns.lost_packets->empty()) pns.lost_packets.reset();
  }

  if (!lost.packets.empty()) {
    const uint64_t in_flight_before = data.in_flight_bytes;
    const uint64_t largest_lost = lost.packets.back();
    // Read before the loop below, which takes this record out; the controller needs the send time
    // afterwards.
    const SentPacketRecord* largest_rec = pns.sent_packets.get(largest_lost);
    if (!largest_rec) common::fatal("the largest lost packet is not among the packets sent");
    const Instant largest_sent = largest_rec->time_sent;
    const bool join = episode.open();
    const uint64_t episode_id = join ? episode.id : episode.id + 1;
    uint64_t counted = 0;

    env.stats.lost_packets = sat_add(env.stats.lost_packets, lost.packets.size());
    env.stats.lost_bytes = sat_add(env.stats.lost_bytes, lost.lost_bytes);
    ORV_TRACE(kLossTarget, "packets lost", common::log::kv("path_id", env.path_id.value),
              common::log::kv("count", lost.packets.size()), common::log::kv("lost_bytes", lost.lost_bytes));

    for (uint64_t n : lost.packets) {
      std::optional<SentPacketRecord> rec = pns.take_sent_packet(n);
      if (!rec) continue;
      env.path.remove_in_flight(rec->path_generation, rec->size, rec->ack_eliciting);
      for (const StreamMeta& meta : rec->stream_frames) env.streams.on_stream_frame_lost(meta);
      if (rec->retransmits) env.space.pending.merge(std::move(*rec->retransmits));
      if (rec->observed_address) data.observed_address_report_pending = true;
      data.mtud.on_non_probe_lost(n, rec->size);
      data.controller->on_packet_lost(rec->size, n, now);
      // ACK-only packets and those of an earlier path generation are stored under episode 0, which
      // on_spurious_loss ignores, so their late ACKs do not lower outstanding.
      const bool counts = rec->size > 0 && rec->path_generation == data.generation;
      counted += counts;
      if (!pns.lost_packets) pns.lost_packets = std::make_unique<std::map<uint64_t, LostPacket>>();
      pns.lost_packets->insert_or_assign(n, LostPacket{rec->time_sent, counts ? episode_id : 0});
    }

    if (data.mtud.on_burst_end(now)) {
      data.controller->on_mtu_update(data.current_mtu());
      env.stats.black_holes_detected = sat_add(env.stats.black_holes_detected, 1);
      outcome.black_hole = true;
    }
    // Packets that counted no bytes (ACK-only) cause no congestion reaction.
    if (data.in_flight_bytes != in_flight_before) {
      env.stats.congestion_events = sat_add(env.stats.congestion_events, 1);
      data.controller->on_congestion_event(now, largest_sent, lost.persistent_congestion, false, lost.lost_bytes,
                                           largest_lost);
      // outstanding follows the counted losses: three in a new episode give 3, and two more that
      // join while it is open give 5.
      if (!join) episode = CongestionEpisode{episode_id, 0, true};
      episode.outstanding = sat_add(episode.outstanding, counted);
    }
  }

  // Comes after the in-flight comparison above, so losing a probe alone raises no congestion
  // event.
  if (lost.mtu_probe) {
    // The probe is a Data-space packet; when a path is drained it may already be gone from the
    // record, which is no reason to stop.
    PacketNumberSpace* data_pns = env.space_id == SpaceId::Data ? &pns : nullptr;
    if (data_pns) {
      if (auto rec = data_pns->take_sent_packet(*lost.mtu_probe))
        env.path.remove_in_flight(rec->path_generation, rec->size, rec->ack_eliciting);
    }
    data.mtud.on_probe_lost();
    env.stats.lost_plpmtud_probes = sat_add(env.stats.lost_plpmtud_probes, 1);
  }
  return outcome;
}

void on_congestion_signal(PathData& data) {
  CongestionEpisode& episode = data.congestion_episode;
  if (!episode.undoable) return;
  episode.undoable = false;
  data.controller->on_congestion_confirmed();
}

// Looks for entries of the open episode before dropping them. Once they are gone their late ACKs
// cannot be matched, outstanding could not reach zero, and the episode is therefore confirmed.
void forget_lost_packets(PathData& data, PacketNumberSpace& pns) {
  const CongestionEpisode& episode = data.congestion_episode;
  const bool holds_open_episode =
      episode.open() && pns.lost_packets && std::any_of(pns.lost_packets->begin(), pns.lost_packets->end(), [&](const auto& e) {
        return e.second.episode == episode.id;
      });
  pns.lost_packets.reset();
  if (holds_open_episode) on_congestion_signal(data);
}

bool on_spurious_loss(RecoveryEnv& env, Instant now, uint64_t number, const LostPacket& lost, uint64_t largest_acked) {
  PathData& data = env.path.data;
  env.stats.spurious_lost_packets = sat_add(env.stats.spurious_lost_packets, 1);
  // How far the path reordered this packet: by as many packets as were acknowledged beyond it, and
  // by the time it took to be acknowledged.
  ReorderThresholds& r = data.reorder;
  // The extra one makes the new threshold just large enough: packet 7 acknowledged after 12 gives
  // 6, and a distance of 5 would then no longer count as lost.
  const uint64_t distance = largest_acked >= number ? largest_acked - number + 1 : 1;
  if (distance > r.packet_threshold(env.config.packet_threshold))
    r.packets = std::min(distance, ReorderThresholds::kMaxPackets);
  const double base = std::chrono::duration<double>(loss_delay_base(data.rtt)).count();
  const double took = std::chrono::duration<double>(now.saturating_since(lost.time_sent)).count();
  const double configured = double(env.config.time_threshold);
  // Keeps the configured margin on top of what was seen: a base of 100 ms, 150 ms taken and a
  // configured 1.125 give 1.625, subject to the cap. The test for a positive base also guards the
  // division.
  if (base > 0 && took >= base * r.time_threshold(configured))
    r.time_factor = std::min(took / base + configured - 1.0, ReorderThresholds::kMaxTimeFactor);
  r.since = now;

  CongestionEpisode& episode = data.congestion_episode;
  if (lost.episode == 0 || lost.episode != episode.id || !episode.open()) return false;
  // With three losses outstanding, the first two late ACKs return false and the third reports the
  // whole episode as spurious.
  if (--episode.outstanding > 0) return false;
  episode.undoable = false;
  env.stats.spurious_congestion_events = sat_add(env.stats.spurious_congestion_events, 1);
  data.controller->on_spurious_congestion_event();
  return true;
}

// Handling must follow detection directly: on_packets_lost stops the process if the largest lost
// packet has left the record in between.
LossOutcome detect_and_handle_losses(RecoveryEnv& env, Instant now, bool due_to_ack) {
  return on_packets_lost(env, now, detect_lost_packets(env, now, due_to_ack));
}

}  // namespace velk_proto::connection
