// What each expired timer of a connection does.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/log.hpp"
#include "velk-proto/connection/connection.hpp"
#include "velk-proto/connection/loss_detection.hpp"

namespace velk_proto::connection {

namespace {
constexpr std::string_view kTimerHandlingTarget = Connection::kTarget;
constexpr std::array<SpaceId, 3> kAllSpaces = {SpaceId::Initial, SpaceId::Handshake, SpaceId::Data};

// Adds but stays at the type's maximum instead of wrapping: a uint32_t at 4294967295 plus 1
// remains 4294967295.
template <typename T>
T sat_inc(T v, T by = 1) {
  T r;
  return __builtin_add_overflow(v, by, &r) ? std::numeric_limits<T>::max() : r;
}

// True from the moment the connection is closed, even if it still has a close to send.
bool ended(const LifecycleState& s) { return s.is_closed() || s.is_draining() || s.is_drained(); }

}  // namespace

// Retires the local CIDs whose lifetime has passed, earliest expiry first across the paths, and
// asks the endpoint for as many replacements as were active. Finally arms PushNewCid for the next
// expiry.
void Connection::push_new_cids(Instant now) {
  // Every step consumes one expiry of one path's timeline, so the loop ends; the bound is a guard.
  std::size_t budget = 1;
  // Two paths with timelines of 2 and 3 entries give a budget of 6, one step more than there are
  // expiries.
  for (const auto& [id, st] : local_cid_state) budget += st.timeline_len();
  while (budget-- > 0) {
    auto next = earliest_cid_expiry();
    if (!next || next->first > now) break;
    auto it = local_cid_state.find(next->second);
    if (it == local_cid_state.end()) {
      ORV_ERROR(kTimerHandlingTarget, "No local CID state for path", common::log::kv("path_id", next->second.value));
      break;
    }
    CidState& st = it->second;
    const uint64_t before = st.retire_prior_to();
    const bool retired = st.retire_expired();
    // The expiry has been consumed by now, so an ended connection still works through its
    // timelines but requests no new identifiers.
    if (ended(state) || !retired) continue;
    const uint64_t after = st.retire_prior_to();
    uint64_t count = 0;
    // Counts only the sequence numbers that were still active in the newly retired range. With
    // before = 2, after = 5 and number 3 inactive, 2 and 4 count and two identifiers are
    // requested.
    for (uint64_t seq = before; seq < after; ++seq) count += st.is_active(seq) ? 1 : 0;
    ORV_TRACE(kTimerHandlingTarget, fmt::format("push a new CID to peer RETIRE_PRIOR_TO field {}", after));
    endpoint_events.push(EndpointEvent::NeedIdentifiers{now, count, next->second});
  }
  // Only a future expiry is armed. If the loop broke off with one still due, arming it would make
  // on_timeout pop it again at once, without end.
  if (auto next = earliest_cid_expiry(); next && next->first > now)
    timers.set(Timer::conn(ConnTimer::PushNewCid), next->first);
}

void Connection::on_nat_probe_retry(Instant now) {
  if (!nat_traversal) return;
  const bool ipv6 = std::any_of(paths.begin(), paths.end(),
                                [](const auto& p) { return p.second.data.network_path.remote.is_v6(); });
  nat_traversal->requeue_probes(ipv6);
  // The expired timer is already cleared, so without a delay it stays off and the retries end.
  if (auto delay = nat_traversal->retry_delay(config->initial_rtt)) {
    timers.set(Timer::conn(ConnTimer::NatTraversalProbeRetry), checked_add(now, *delay));
    ORV_TRACE(kTimerHandlingTarget, "re-queued NAT probes");
  } else {
    ORV_TRACE(kTimerHandlingTarget, "no more NAT probes remaining");
  }
}

// Serves two purposes with one timer. A pending loss time takes precedence and runs loss
// detection; otherwise the timer stands for a probe timeout, which declares nothing lost here but
// requests probes in the space that pto_deadline picked.
void Connection::on_loss_detection(Instant now, PathId p) {
  if (auto loss = earliest_loss_time(spaces, kAllSpaces, p, std::nullopt)) {
    run_loss_detection(now, loss->second, p, false);
    set_loss_detection_timer(now, p);
  } else if (auto pto = pto_deadline(now, p); !pto) {
    ORV_DEBUG(kTimerHandlingTarget, "PTO expired while unset", common::log::kv("path_id", p.value));
  } else {
    PathData& data = path_data(p);
    const SpaceId sid = pto->second;
    ORV_TRACE(kTimerHandlingTarget, "PTO fired", common::log::kv("in_flight", data.in_flight_bytes),
              common::log::kv("count", data.pto_count), common::log::kv("space", debug_name(sid)),
              common::log::kv("path_id", p.value));
    PacketNumberSpace& pns = space(spaces, sid).lookup(p);
    // One probe is added when nothing ack-eliciting is in flight, two otherwise. They add to
    // probes not yet sent.
    pns.loss_probes = sat_inc<uint32_t>(pns.loss_probes, data.in_flight_ack_eliciting == 0 ? 1 : 2);
    // Raised before the timer is set again, so that the next deadline is worked out with the new
    // count.
    data.pto_count = sat_inc<uint32_t>(data.pto_count);
    set_loss_detection_timer(now, p);
  }
  if (!paths.contains(p)) ORV_ERROR(kTimerHandlingTarget, "LossDetection fired for unknown path");
}

void Connection::on_path_validation_failed(Instant now, PathId p) {
  auto it = paths.find(p);
  if (it == paths.end()) return;
  // Otherwise on_path_challenge_lost would go on requesting challenges for a validation that has
  // been given up.
  timers.stop(Timer::path(p, PathTimer::PathChallengeLost));
  ORV_DEBUG(kTimerHandlingTarget, "path migration validation failed");
  PathState& ps = it->second;
  ps.data.clear_challenges();
  if (ps.prev) {
    // Back to the network path used before the migration.
    ps.data = std::move(ps.prev->first);
    // Must follow the move out of prev. It also ends the challenges that next_transmit sends to
    // the previous network path, which depend on prev being set.
    ps.prev.reset();
    // The restored data has its own in_flight_bytes and pto_count, so the deadline set for the
    // failed network path no longer fits.
    set_loss_detection_timer(now, p);
  }
}

// Asks for another challenge and arms itself again, so the cycle goes on until the timer is
// stopped or the path is gone. The count is raised before challenge_retry_interval is read, so the
// interval can depend on it.
void Connection::on_path_challenge_lost(Instant now, PathId p) {
  PathData* data = path_data_find(p);
  if (!data) return;
  ORV_TRACE(kTimerHandlingTarget, "path challenge deemed lost",
            common::log::kv("path.data.lost_challenge_count", data->lost_challenge_count));
  data->send_new_challenge = true;
  data->lost_challenge_count = sat_inc<uint32_t>(data->lost_challenge_count);
  timers.set(Timer::path(p, PathTimer::PathChallengeLost), checked_add(now, data->challenge_retry_interval()));
}

// A path's idle deadline passed: the path is closed, which only a multipath connection can do
// for a single path.
void Connection::on_path_idle(Instant now, PathId p) {
  PathAbandonReason reason{PathAbandonReason::Kind::TimedOut, wire::VarInt()};
  // A failure is only logged, and the idle timer is not armed again here.
  if (auto r = close_path_inner(now, p, reason); !r)
    ORV_WARN(kTimerHandlingTarget, "failed closing path", common::log::kv("err", r.error().display()));
}

// Takes down a path for good. The order matters: its packets are declared lost while the path and
// its number space still exist, its statistics are saved before they are erased, and the
// application is told last.
void Connection::on_path_drained(Instant now, PathId p) {
  timers.stop_path(p);
  if (auto it = local_cid_state.find(p); it != local_cid_state.end()) {
    // The bounds are read before the erase, which destroys the state they come from.
    const auto [lo, hi] = it->second.active_seq_bounds();
    local_cid_state.erase(it);
    // The range includes both ends: lo = 4 and hi = 6 retire three identifiers, and lo > hi
    // retires none. The break at the maximum keeps seq from wrapping to 0 and looping forever.
    for (uint64_t seq = lo; seq <= hi && lo <= hi; ++seq) {
      endpoint_events.push(EndpointEvent::RetireConnectionId{now, p, seq, false});
      if (seq == std::numeric_limits<uint64_t>::max()) break;
    }
  }
  ORV_TRACE(kTimerHandlingTarget, "dropping path state", common::log::kv("path_id", p.value));

  PacketNumberSpace* pns = space(spaces, SpaceId::Data).find(p);
  if (pns && paths.contains(p)) {
    // The MTU probe goes separately: listed as an ordinary loss too it would be handled twice.
    const std::optional<uint64_t> probe = path_data(p).mtud.in_flight_probe();
    LostPackets lost;
    std::optional<uint64_t> lost_probe;
    // Only collects; the losses are handled once the walk is over. With packets 7, 8 and 9 in
    // flight and 8 the MTU probe, packets gets 7 and 9, mtu_probe gets 8, and lost_bytes leaves
    // out the size of 8.
    pns->sent_packets.for_each([&](uint64_t n, const SentPacketRecord& r) {
      if (probe == n) {
        lost_probe = n;
      } else {
        lost.packets.push_back(n);
        lost.lost_bytes = sat_inc<uint64_t>(lost.lost_bytes, r.size);
      }
      return true;
    });
    lost.mtu_probe = lost_probe;
    if (!lost.empty()) {
      ORV_TRACE(kTimerHandlingTarget, "packets lost on path abandon", common::log::kv("path_id", p.value),
                common::log::kv("count", lost.packets.size()), common::log::kv("lost_bytes", lost.lost_bytes));
      handle_packets_lost(now, SpaceId::Data, p, std::move(lost));
    }
  }

  // A copy, taken after the loss handling so that anything it adds to the path's statistics is
  // included. It outlives the erase below and feeds both the totals and the event.
  const PathStats final_stats = path_stats(p).value_or(PathStats{});
  erase_path_stats(p);
  // Folding the counts in here keeps the traffic of discarded paths from vanishing with them.
  ConnectionStats& totals = abandoned_paths.discarded_totals_mut();
  totals.udp_tx.add(final_stats.udp_tx);
  totals.udp_rx.add(final_stats.udp_rx);
  totals.frame_tx.add(final_stats.frame_tx);
  totals.frame_rx.add(final_stats.frame_rx);
  totals.lost_packets = sat_inc<uint64_t>(totals.lost_packets, final_stats.lost_packets);
  totals.lost_bytes = sat_inc<uint64_t>(totals.lost_bytes, final_stats.lost_bytes);

  paths.erase(p);
  space(spaces, SpaceId::Data).number_spaces.erase(p);
  events.emplace_back(app_event::Path{path_event::Discarded{p, std::make_unique<PathStats>(final_stats)}});
}

// Handles due timers one at a time, so each pop sees what the previous handler did to the table. A
// drained path's other due timers, for instance, are dropped by stop_path before they can fire. A
// handler that arms a timer at or before now gets it back within the same call.
void Connection::on_timeout(Instant now) {
  while (auto expired = timers.pop_expired(now)) {
    const Timer timer = expired->first;
    if (auto t = timer.conn_timer()) {
      ORV_TRACE(kTimerHandlingTarget, "timeout", common::log::kv("scope", "conn"), common::log::kv("timer", debug_name(*t)));
      switch (*t) {
        case ConnTimer::Idle:
          drop_all_path_state();
          state.move_to_drained(ConnectionError::timed_out(), endpoint_events);
          break;
        case ConnTimer::Close:
          // No error is passed here, unlike the idle timeout, which reports timed_out.
          state.move_to_drained(std::nullopt, endpoint_events);
          break;
        case ConnTimer::KeyDiscard:
          keys.zero_rtt.reset();
          keys.prev.reset();
          break;
        case ConnTimer::KeepAlive:
          // While the peer is being watched, the keep-alive becomes a probe; otherwise every
          // path's number space in the highest space is flagged for a ping.
          if (peer_watch != PeerWatch::Off) {
            probe_watched_peer(now);
          } else {
            for (auto& [id, pns] : space(spaces, highest_space).number_spaces) pns.send_ping = true;
          }
          break;
        case ConnTimer::ProbeWait:
          // Nothing came from the peer since the probe: the application gives up what it waits
          // for; the connection goes on to its idle timeout.
          if (peer_watch == PeerWatch::Watched) {
            // Leaving Watched makes the event go out once; a later ProbeWait in this state does
            // nothing.
            peer_watch = PeerWatch::Unanswered;
            events.emplace_back(app_event::PeerUnanswered{});
          }
          break;
        case ConnTimer::PushNewCid:
          push_new_cids(now);
          break;
        case ConnTimer::NatTraversalProbeRetry:
          on_nat_probe_retry(now);
          break;
      }
      continue;
    }
    const PathId p = timer.path_id;
    // The dereference relies on the continue above: only path timers get this far.
    const PathTimer t = *timer.path_timer();
    ORV_TRACE(kTimerHandlingTarget, "timeout", common::log::kv("scope", "path"), common::log::kv("path_id", p.value),
              common::log::kv("timer", debug_name(t)));
    switch (t) {
      case PathTimer::LossDetection:
        on_loss_detection(now, p);
        break;
      case PathTimer::PathIdle:
        on_path_idle(now, p);
        break;
      case PathTimer::PathValidationFailed:
        on_path_validation_failed(now, p);
        break;
      case PathTimer::PathChallengeLost:
        on_path_challenge_lost(now, p);
        break;
      case PathTimer::PathKeepAlive:
        // Uses find because the path may have no number space here; the ping is then skipped.
        if (PacketNumberSpace* pns = space(spaces, highest_space).find(p)) pns->send_ping = true;
        break;
      case PathTimer::Pacing:
        // Only wakes the driver: packet assembly checks the pacer again.
        break;
      case PathTimer::MaxAckDelay: {
        PacketNumberSpace& pns = space(spaces, SpaceId::Data).lookup(p);
        // Assigned rather than only raised: with no ack-eliciting packet waiting, this also clears
        // an earlier request.
        pns.ack.ack_now = pns.ack.ack_eliciting_since_last_ack > 0;
        break;
      }
      case PathTimer::PathDrained:
        on_path_drained(now, p);
        break;
    }
  }
}

}  // namespace velk_proto::connection
