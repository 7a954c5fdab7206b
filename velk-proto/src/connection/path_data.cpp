/*
 * Holds the state of a network path: its send budget before validation, the challenges sent and
 * responses owed, its congestion, pacing and MTU state, and the acknowledgement delay to request.
 * A record is built by create, or by from_previous when the path moves, and its generation tells
 * which record a packet was counted in. Received bytes raise the budget; a response matching a
 * challenge for the current network path validates it, clears the challenges and seeds the RTT.
 * Byte counts saturate instead of wrapping.
 */
#include "velk-proto/connection/path_data.hpp"

#include <algorithm>
#include <cmath>

#include "common/log.hpp"
#include "saturating.hpp"

namespace velk_proto::connection {

namespace {

constexpr const char* kPathsTarget = "velk_proto::connection::paths";
constexpr Duration kMaxChallengeRetryInterval = std::chrono::seconds(2);
constexpr Duration kMinAckDelayUpperBound = std::chrono::milliseconds(25);

}  // namespace

// ---- PathResponses ----

void PathResponses::push(uint64_t packet_number, uint64_t token, const NetworkPath& network_path,
                         uint64_t received) {
  for (Entry& e : entries_) {
    if (e.network_path.remote != network_path.remote) continue;
    // The bytes count even when the challenge is stale, so this comes before the return: two
    // packets of 1200 bytes give 2400, whichever arrives first.
    e.received = sat_add(e.received, received);
    // A challenge from an older packet than the one we already answer for this remote is stale.
    if (packet_number < e.packet_number) return;
    // An equal packet number gets here too, so of two challenges in one packet the later token is
    // answered.
    e = Entry{packet_number, token, network_path, e.received};
    return;
  }
  // The cap applies to new remotes only; a remote already listed is updated above even when the
  // list is full.
  if (entries_.size() >= kMaxEntries) {
    ORV_TRACE(kPathsTarget, "ignoring excessive PATH_CHALLENGE");
    return;
  }
  entries_.push_back(Entry{packet_number, token, network_path, received});
}

std::optional<PathResponses::Entry> PathResponses::pop_off_path(const NetworkPath& current) {
  // Only the newest entry is looked at. While it belongs to the current path, older off-path
  // entries wait until pop_on_path has taken it.
  if (entries_.empty() || entries_.back().network_path.is_probably_same_path(current)) return std::nullopt;
  Entry e = std::move(entries_.back());
  entries_.pop_back();
  return e;
}

std::optional<PathResponses::Entry> PathResponses::pop_on_path(const NetworkPath& current) {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (!it->network_path.is_probably_same_path(current)) continue;
    Entry e = std::move(*it);
    // A reverse iterator's base points one element past it, so the step forward is needed to erase
    // the entry just moved out.
    entries_.erase(std::next(it).base());
    return e;
  }
  return std::nullopt;
}

// ---- ReorderThresholds ----

void ReorderThresholds::decay(Instant now, Duration rtt, uint64_t configured_packets, double configured_time) {
  if (!raised()) return;
  // The floor of one tick keeps the period above zero, as it is a divisor below.
  const Duration period = common::saturating_mul(std::max(rtt, Duration(1)), int64_t(kDecayRoundTrips));
  const Duration elapsed = now.saturating_since(since);
  // since stays put here, so time short of a full period keeps adding up over calls.
  if (elapsed < period) return;
  // Beyond 11 halvings every excess within the caps is gone.
  const auto steps = std::min<Duration::rep>(elapsed / period, 11);
  // Advances by whole periods only and carries the rest over: with a period of 100 ms and 250 ms
  // elapsed, since moves 200 ms and 50 ms remain.
  since = checked_add(since, common::saturating_mul(period, int64_t(steps)));
  // Only the excess over the configured value is halved. With 3 configured, 19 after two periods
  // becomes 3 + (16 >> 2) = 7. Zero then marks a threshold that is no longer raised.
  if (packets > configured_packets) packets = configured_packets + ((packets - configured_packets) >> steps);
  if (packets <= configured_packets) packets = 0;
  if (time_factor > configured_time) time_factor = configured_time + std::ldexp(time_factor - configured_time, -int(steps));
  // Halving alone would approach the configured factor without a clear end, so an excess below
  // 1/64 counts as gone.
  if (time_factor < configured_time + 1.0 / 64) time_factor = 0;
}

// ---- PathData ----

PathData PathData::create(const NetworkPath& network_path, bool mtud_allowed,
                          std::optional<uint16_t> peer_max_udp_payload, Instant now, uint64_t generation,
                          const PathConfig& config) {
  const uint16_t mtu = std::max(config.initial_mtu, config.min_mtu);
  std::shared_ptr<const ControllerFactory> factory = config.congestion_controller_factory;
  if (!factory) factory = std::make_shared<CubicConfig>();
  std::unique_ptr<Controller> controller = factory->build(now, mtu);
  uint64_t w0 = controller->initial_window();
  // Only the pacer gets the capped window; the controller keeps the one it was built with.
  if (config.max_pacing_rate) w0 = Pacer::cap_window(w0, config.initial_rtt, *config.max_pacing_rate);

  MtuDiscovery mtud = mtud_allowed && config.mtu_discovery
                          ? MtuDiscovery::enabled(mtu, peer_max_udp_payload, *config.mtu_discovery, config.min_mtu)
                          : MtuDiscovery::disabled(mtu, config.min_mtu);

  PathData p{
      .network_path = network_path,
      .generation = generation,
      .pacer = Pacer(config.initial_rtt, w0, mtu, now, config.max_pacing_rate),
      .mtud = std::move(mtud),
      .controller = std::move(controller),
      .rtt = RttEstimator(config.initial_rtt),
  };
  p.idle_timeout = config.default_path_max_idle_timeout;
  p.keep_alive_interval = config.default_path_keep_alive_interval;
  return p;
}

// Congestion state, RTT and MTU carry over to the moved path. The validation flag, byte totals and
// challenges are not copied, so the new address has to earn its own budget and validation.
PathData PathData::from_previous(const NetworkPath& network_path, const PathData& prev, Instant now,
                                 uint64_t generation) {
  std::unique_ptr<Controller> controller = prev.controller->clone_box();
  const uint64_t window = controller->window();
  PathData p{
      .network_path = network_path,
      .generation = generation,
      .pacer = Pacer(prev.rtt.get(), window, prev.current_mtu(), now, prev.pacer.max_rate()),
      .mtud = prev.mtud,
      .controller = std::move(controller),
      .rtt = prev.rtt,
  };
  p.remote_status = prev.remote_status;
  p.idle_timeout = prev.idle_timeout;
  p.keep_alive_interval = prev.keep_alive_interval;
  p.local_status = prev.local_status;
  p.local_status_seq = prev.local_status_seq;
  p.app_limited = prev.app_limited;
  p.sending_ecn = prev.sending_ecn;
  p.permit_idle_reset = prev.permit_idle_reset;
  // The episode goes with the controller's state it may undo.
  p.congestion_episode = prev.congestion_episode;
  // How far the old network path reordered says nothing of the new one: its loss-detection
  // thresholds start at the configured values.
  // The probe-timeout count and the RTT-sample marker refer to packets of the old record.
  return p;
}

// Three times the bytes received, less those sent: 1200 received and 1300 sent leave 2300. It does
// not consult validated, so the caller decides whether the limit applies.
uint64_t PathData::anti_amplification_budget() const {
  uint64_t allowed;
  if (__builtin_mul_overflow(total_recvd, uint64_t(3), &allowed)) allowed = UINT64_MAX;
  return sat_sub(allowed, total_sent);
}

void PathData::decrease_amplification_budget(uint64_t bytes_sent) {
  // Totals keep counting after validation; only the trace stops.
  total_sent = sat_add(total_sent, bytes_sent);
  if (!validated)
    ORV_TRACE(kPathsTarget, "anti amplification budget decreased", common::log::kv("network_path", network_path),
              common::log::kv("anti_amplification_budget", anti_amplification_budget()));
}

void PathData::increase_amplification_budget(uint64_t bytes_received) {
  total_recvd = sat_add(total_recvd, bytes_received);
  if (!validated)
    ORV_TRACE(kPathsTarget, "anti amplification budget increased", common::log::kv("network_path", network_path),
              common::log::kv("anti_amplification_budget", anti_amplification_budget()));
}

void PathData::remove_in_flight(uint64_t size, bool ack_eliciting) {
  in_flight_bytes = sat_sub(in_flight_bytes, size);
  in_flight_ack_eliciting = sat_sub(in_flight_ack_eliciting, ack_eliciting ? 1 : 0);
}

Duration PathData::challenge_retry_interval() const {
  // Doubles with each lost challenge: from a base of 100 ms, three losses give 800 ms, and five
  // give 3200 ms, cut to 2 s. The bound of 16 keeps the shift within range however high the count
  // goes.
  const int64_t factor = int64_t(1) << std::min<uint32_t>(lost_challenge_count, 16);
  return std::min(common::saturating_mul(rtt.pto_base(), factor), kMaxChallengeRetryInterval);
}

std::optional<Instant> PathData::next_challenge_deadline() const {
  if (challenges.empty()) return std::nullopt;
  // One interval serves all outstanding challenges, so a further loss pushes back the deadline of
  // each.
  const Duration interval = challenge_retry_interval();
  std::optional<Instant> earliest;
  for (const SentChallenge& c : challenges) {
    Instant t = checked_add(c.sent_at, interval);
    if (!earliest || t < *earliest) earliest = t;
  }
  return earliest;
}

void PathData::clear_challenges() {
  // The block goes too: a validated path sends no more challenges until it moves again.
  challenges.clear();
  challenges.shrink_to_fit();
  send_new_challenge = false;
  // The next round of challenges starts again from the shortest interval.
  lost_challenge_count = 0;
}

OnPathResponse PathData::on_path_response(Instant now, uint64_t token) {
  auto it = std::find_if(challenges.begin(), challenges.end(), [&](const SentChallenge& c) { return c.token == token; });
  if (it == challenges.end()) return PathResponseUnknown{};
  // Moved out because clear_challenges empties the list, while the send time is still needed for
  // the RTT afterwards.
  SentChallenge entry = std::move(*it);
  challenges.erase(it);

  if (entry.network_path.is_probably_same_path(network_path)) {
    if (!validated) ORV_TRACE(kPathsTarget, "new path validated");
    validated = true;
    clear_challenges();
    // The challenge's round trip is the first measurement the path gets.
    rtt.seed(now.saturating_since(entry.sent_at));
    return PathResponseValidated{};
  }

  // A response to a challenge sent before a migration: the current network path stays unproven.
  const auto elsewhere = [&](const SentChallenge& c) { return !c.network_path.is_probably_same_path(network_path); };
  challenges.erase(std::remove_if(challenges.begin(), challenges.end(), elsewhere), challenges.end());
  // Those left were sent for the current path; a fresh challenge is requested besides them.
  if (!challenges.empty()) send_new_challenge = true;
  return PathResponseOtherNetworkPath{entry.network_path, network_path};
}

bool PathData::on_path_status(PathStatus status, uint64_t seq) {
  // Only a higher sequence number counts, so reordered or repeated frames change nothing: after 5,
  // both 4 and 5 are ignored. A newer frame with the same status still records its number and
  // returns true.
  if (!remote_status || remote_status->first < seq) {
    const bool changed = !remote_status || remote_status->second != status;
    remote_status = std::pair{seq, status};
    if (changed)
      ORV_DEBUG(kPathsTarget, "remote changed path status", common::log::kv("status", status), common::log::kv("seq", seq));
    return true;
  }
  ORV_TRACE(kPathsTarget, "ignoring path status update", common::log::kv("seq", seq));
  return false;
}

// Returns the address only when it is news to the caller: the first report, or a newer one that
// differs.
std::optional<common::SocketAddr> PathData::observed_address_update(uint64_t seq, const common::SocketAddr& addr) {
  if (!observed_address) {
    observed_address = std::pair{seq, addr};
    return addr;
  }
  if (observed_address->first >= seq) return std::nullopt;
  if (observed_address->second == addr) {
    // The number must rise even for an unchanged address. After A at 4 and again at 7, a late
    // report of B at 6 is then recognised as old.
    observed_address->first = seq;
    return std::nullopt;
  }
  observed_address = std::pair{seq, addr};
  return addr;
}

// ---- PathState and the path table ----

void PathState::remove_in_flight(uint64_t generation, uint64_t size, bool ack_eliciting) {
  // A packet counted in neither record subtracts nothing, so packets of an older generation cannot
  // lower the current in-flight count.
  if (data.generation == generation)
    data.remove_in_flight(size, ack_eliciting);
  else if (prev && prev->first.generation == generation)
    prev->first.remove_in_flight(size, ack_eliciting);
}

Duration paths_min_rtt(const PathTable& paths, Duration start) {
  // start is both the result for an empty table and a ceiling on the answer.
  Duration best = start;
  for (const auto& [id, state] : paths) best = std::min(best, state.data.rtt.get());
  return best;
}

// ---- AckDelayState ----

Duration AckDelayState::desired_delay(Duration min_rtt, std::optional<Duration> configured,
                                      std::optional<uint64_t> peer_min_ack_delay_us) const {
  const Duration wanted = configured.value_or(peer_max_ack_delay);
  const Duration lower = peer_min_ack_delay_us ? common::micros_saturating(*peer_min_ack_delay_us) : Duration::zero();
  // With a minimum RTT of 10 ms the upper bound is 25 ms, so a wanted 100 ms becomes 25 ms; a peer
  // minimum of 40 ms would raise that to 40 ms.
  const Duration upper = std::max(min_rtt, kMinAckDelayUpperBound);
  // The peer's min_ack_delay is only bounded by its max_ack_delay, so it may lie above our upper
  // bound: asking for less than the peer can do is pointless, so its minimum wins.
  return std::max(std::min(wanted, upper), lower);
}

bool AckDelayState::request_outdated(Duration min_rtt, std::optional<Duration> configured,
                                     std::optional<uint64_t> peer_min_ack_delay_us) const {
  // Nothing has been requested yet, so the first request is due whatever the delays are.
  if (next_outgoing_sequence_number == 0) return true;
  const Duration reference = last_requested.value_or(peer_max_ack_delay);
  const Duration desired = desired_delay(min_rtt, configured, peer_min_ack_delay_us);
  const float r = std::chrono::duration<float>(reference).count();
  const float d = std::chrono::duration<float>(desired).count();
  // A zero reference would make the ratio below meaningless, so any nonzero delay counts as a
  // change.
  if (r == 0.0f) return d != 0.0f;
  // Small RTT movements must not trigger a new frame each time: from 25 ms, a desired 29 ms is 16%
  // off and stays, while 31 ms is 24% off and is requested.
  return std::abs(d / r - 1.0f) > 0.2f;
}

std::optional<uint64_t> AckDelayState::on_frame_sent(Duration requested) {
  // Once the sequence numbers run out nothing is recorded, and last_requested keeps the delay last
  // given a number.
  if (next_outgoing_sequence_number > kMaxSequenceNumber) return std::nullopt;
  last_requested = requested;
  return next_outgoing_sequence_number++;
}

}  // namespace velk_proto::connection
