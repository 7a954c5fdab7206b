// Probe timeouts, the timers that follow from them, the bookkeeping of every authenticated packet,
// path validation on the server, and the rotation of the peer's connection IDs.
#include <algorithm>

#include <fmt/format.h>

#include "common/fatal.hpp"
#include "common/log.hpp"
#include "velk-proto/connection/connection.hpp"
#include "velk-proto/connection/rtt.hpp"

namespace velk_proto::connection {

namespace {
constexpr std::array<SpaceId, 3> kSpaces = {SpaceId::Initial, SpaceId::Handshake, SpaceId::Data};

bool same_network_path(const NetworkPath& packet, const NetworkPath& path) {
  return packet.remote == path.remote && (!path.local_ip || packet.local_ip == path.local_ip);
}

// A path's PTO with the ACK delay its space adds.
Duration path_pto(const PathData& data, Duration ack) { return std::max(Duration::zero(), checked_add(data.rtt.pto_base(), ack)); }
}  // namespace

Duration Connection::max_pto_over_paths(SpaceId space_id) const {
  const Duration ack = space_id == SpaceId::Data ? ack_delay.max_ack_delay() : Duration::zero();
  if (paths.empty()) {
    const Duration rtt = config->initial_rtt;
    const Duration base = checked_add(rtt, std::max(checked_mul(rtt / 2, 4), Duration(std::chrono::milliseconds(1))));
    return checked_add(base, ack);
  }
  // The usual single path: its PTO without walking the map (every received packet asks).
  if (paths.size() == 1) return path_pto(paths.begin()->second.data, ack);
  // Each path's PTO base plus the ACK delay (Data only): the path is at hand, no lookup by id.
  return paths_max_pto(paths, space_id, Duration::zero(), [&](PathId, const PathState& state, SpaceId) {
    return checked_add(state.data.rtt.pto_base(), ack);
  });
}

std::optional<std::pair<Instant, SpaceId>> Connection::pto_deadline(Instant, PathId path) const {
  auto it = paths.find(path);
  if (it == paths.end()) return std::nullopt;
  const PathData& data = it->second.data;

  const Duration rtt = data.rtt.get();
  Duration step = std::chrono::seconds(2);
  if (rtt > std::chrono::milliseconds(1333)) {
    step = checked_add(rtt, rtt / 2);
  } else if (auto idle = data.idle_timeout ? data.idle_timeout : idle_timeout) {
    step = *idle <= std::chrono::seconds(25) ? std::chrono::seconds(1) : std::chrono::seconds(2);
  }

  std::optional<std::pair<Instant, SpaceId>> result;
  // The handshake's spaces, while they are held; Data alone after.
  const std::span<const SpaceId> held = spaces.early_held() ? std::span(kSpaces) : std::span(kSpaces).last(1);
  for (SpaceId sid : held) {
    const PacketNumberSpace* pns = space(spaces, sid).find(path);
    if (!pns) continue;
    if (sid == SpaceId::Data && (state.is_handshake() || keys.of(SpaceId::Handshake))) return result;
    bool in_flight = false;
    pns->sent_packets.for_each([&](uint64_t, const SentPacketRecord& r) {
      in_flight = r.size > 0;
      return !in_flight;
    });
    if (!in_flight) continue;

    const Duration base = pto_base_with_ack_delay(sid, path);
    Duration d = base;
    for (uint32_t i = 1; i <= data.pto_count; ++i) {
      if (i > 16) {
        // The doubling bound is fixed from here on: the remaining expiries add one step each.
        const Duration cap = checked_mul(base, uint64_t(1) << 16);
        const int64_t rest = int64_t(data.pto_count - i + 1);
        d = std::min(common::saturating_add(d, common::saturating_mul(step, rest)), cap);
        break;
      }
      d = std::min(checked_add(d, step), checked_mul(base, uint64_t(1) << i));
    }
    if (!pns->time_of_last_ack_eliciting_packet) continue;
    const Instant candidate = checked_add(*pns->time_of_last_ack_eliciting_packet, d);
    const bool may_send =
        data.validated || (unsigned __int128)3 * data.total_recvd >= (unsigned __int128)data.total_sent + 1;
    if (!may_send || data.in_flight_ack_eliciting == 0) continue;
    if (!result || candidate < result->first) result = {candidate, sid};
  }
  return result;
}

void Connection::reset_idle_timers(Instant now, SpaceId space_id, PathId path) {
  const bool ended = state.is_closed() || state.is_draining() || state.is_drained();
  const PathData* data = path_data_find(path);
  // A handshake's deadline holds however many packets arrive: Initials cost a client nothing.
  std::optional<Instant> handshake_deadline;
  if (state.is_handshake()) handshake_deadline = state.handshake()->deadline;
  const Timer t = Timer::conn(ConnTimer::Idle);
  if (idle_timeout) {
    if (ended) {
      timers.stop(t);
    } else {
      // With one path (nearly always the one at hand) its PTO is the largest: no look-up.
      const Duration pto =
          data && paths.size() == 1
              ? path_pto(*data, space_id == SpaceId::Data ? ack_delay.max_ack_delay() : Duration::zero())
              : max_pto_over_paths(space_id);
      // The timeout may come from the peer: a huge one gives a deadline that never fires.
      const Instant idle_at = common::saturating_deadline(now, std::max(*idle_timeout, checked_mul(pto, 3)));
      timers.set(t, handshake_deadline ? std::min(idle_at, *handshake_deadline) : idle_at);
    }
  } else if (handshake_deadline && !ended) {
    timers.set(t, *handshake_deadline);
  } else {
    // Nothing but a handshake's deadline arms it without an idle timeout.
    timers.stop(t);
  }
  if (data && data->idle_timeout) {
    const Timer t = Timer::path(path, PathTimer::PathIdle);
    if (ended) {
      timers.stop(t);
    } else {
      const Duration floor = checked_mul(pto_base_with_ack_delay(space_id, path), 3);
      timers.set(t, common::saturating_deadline(now, std::max(*data->idle_timeout, floor)));
    }
  }
}

void Connection::reset_keep_alive_timers(PathId path, Instant now) {
  if (!state.is_established()) return;
  if (config->keep_alive_interval)
    timers.set(Timer::conn(ConnTimer::KeepAlive), checked_add(now, *config->keep_alive_interval));
  if (const PathData* data = path_data_find(path); data && data->keep_alive_interval)
    timers.set(Timer::path(path, PathTimer::PathKeepAlive), checked_add(now, *data->keep_alive_interval));
}

void Connection::watch_peer(Instant now, bool watched) {
  if (watched == (peer_watch != PeerWatch::Off)) return;
  peer_watch = watched ? PeerWatch::Watched : PeerWatch::Off;
  // A probe still waiting for its answer is forgotten: nobody waits on the peer now, or the
  // watch starts afresh, the peer counting as just heard from.
  timers.stop(Timer::conn(ConnTimer::ProbeWait));
  const Timer t = Timer::conn(ConnTimer::KeepAlive);
  if (watched && state.is_established()) {
    timers.set(t, saturating_deadline(now, peer_probe_interval()));
  } else if (!watched && !config->keep_alive_interval) {
    timers.stop(t);
  }
}

Duration Connection::peer_probe_interval() const {
  Duration d = config->peer_probe_interval;
  if (idle_timeout) d = std::min(d, *idle_timeout / 3);
  return std::max(d, Duration(std::chrono::milliseconds(1)));
}

void Connection::probe_watched_peer(Instant now) {
  for (auto& [id, pns] : space(spaces, highest_space).number_spaces) pns.send_ping = true;
  // Any packet from the peer stops the answer's deadline (and sets the idle timer back to the
  // whole timeout). A deadline still running is an earlier probe's, unanswered so far: it stands.
  const Timer answer = Timer::conn(ConnTimer::ProbeWait);
  if (!timers.is_set(answer)) {
    const Duration wait = std::max(config->peer_probe_wait, checked_mul(max_pto_over_paths(SpaceId::Data), 3));
    timers.set(answer, saturating_deadline(now, wait));
  }
  // The probe must not push the idle deadline back, as a first ack-eliciting packet since the
  // peer's last would: a peer that vanished leaves at its idle timeout, probed or not.
  for (auto& [id, ps] : paths) ps.data.permit_idle_reset = false;
  timers.set(Timer::conn(ConnTimer::KeepAlive), saturating_deadline(now, peer_probe_interval()));
}

void Connection::set_key_discard_timer(Instant now, SpaceId space_id) {
  Instant start = now;
  if (!keys.zero_rtt) {
    if (!keys.prev) common::fatal("no previous keys");
    if (!keys.prev->end_packet) common::fatal("update not acknowledged yet");
    start = keys.prev->end_packet->second;
  }
  timers.set(Timer::conn(ConnTimer::KeyDiscard), checked_add(start, checked_mul(max_pto_over_paths(space_id), 3)));
}

void Connection::on_packet_authenticated(Instant now, SpaceId space_id, std::optional<EcnCodepoint> ecn,
                                         std::optional<uint64_t> number, bool spin_bit, bool is_1rtt, PathId path_id,
                                         const NetworkPath& network_path) {
  PathData& data = path_data(path_id);
  const bool same_path = same_network_path(network_path, data.network_path);
  ++total_authed_packets;
  // Asked here with the path at hand: without keep-alives (the usual case) nothing to reset.
  if (config->keep_alive_interval || data.keep_alive_interval) reset_keep_alive_timers(path_id, now);
  reset_idle_timers(now, space_id, path_id);
  data.permit_idle_reset = true;
  // The peer is there: a probe waiting for its answer has it.
  timers.stop(Timer::conn(ConnTimer::ProbeWait));

  // Looked up once for the ECN count and the packet's acknowledgement (discarding the Initial
  // space below leaves this one where it is).
  PacketNumberSpace* pns = nullptr;
  if (same_path && ecn) {
    receiving_ecn = true;
    pns = &space(spaces, space_id).lookup(path_id);
    switch (*ecn) {
      case EcnCodepoint::Ect0: ++pns->ecn_counters.ect0; break;
      case EcnCodepoint::Ect1: ++pns->ecn_counters.ect1; break;
      case EcnCodepoint::Ce:
        ++pns->ecn_counters.ce;
        pns->ack.ack_now = true;
        break;
    }
  }
  if (!number) return;

  // The client's first Handshake packet proves it has the Handshake keys: Initial is done.
  if (space_id == SpaceId::Handshake && keys.of(SpaceId::Initial)) discard_space(now, SpaceId::Initial);
  if (is_1rtt && keys.zero_rtt) set_key_discard_timer(now, space_id);

  if (!pns) pns = &space(spaces, space_id).lookup(path_id);
  pns->ack.insert_received(*number, now);
  if (!pns->largest_received_spin || *number >= *pns->largest_received_spin) {
    pns->largest_received_spin = *number;
    if (same_path) spin = spin_bit;
  }
}

void Connection::on_path_validated(PathId path_id) {
  PathData& data = path_data_expect(path_id);
  data.validated = true;
  // The list is replaced, not extended: validating twice still sends one set of tokens.
  const uint32_t n = server_config ? server_config->validation_token.sent : 0;
  auto& tokens = space(spaces, SpaceId::Data).pending.new_tokens;
  tokens.assign(n, data.network_path);
}

void Connection::rotate_remote_cid(PathId path_id) {
  auto it = remote_cids.find(path_id);
  if (it == remote_cids.end()) return;
  auto retired = it->second.next();
  if (!retired) return;
  auto& retire = space(spaces, SpaceId::Data).pending.retire_cids;
  for (uint64_t seq = retired->start; seq < retired->end; ++seq) retire.emplace_back(path_id, seq);
  const PathData& data = path_data_expect(path_id);
  endpoint_events.push(EndpointEvent::ResetToken{data.network_path.remote, path_id, retired->token});
  if (path_id == PathId::ZERO) peer_params.stateless_reset_token = retired->token;
}

}  // namespace velk_proto::connection
