// The life of a path: added when the peer first uses its PathId, closed and abandoned (by the
// peer, on idle timeout or after a network change), then drained.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/log.hpp"
#include "velk-proto/connection/connection.hpp"

namespace velk_proto::connection {

namespace {
using common::log::kv;
constexpr std::string_view kPathLifecycleTarget = Connection::kTarget;

constexpr std::array<PathTimer, 6> kStoppedOnAbandon = {PathTimer::PathIdle,     PathTimer::PathValidationFailed,
                                                        PathTimer::PathChallengeLost, PathTimer::PathKeepAlive,
                                                        PathTimer::MaxAckDelay,  PathTimer::PathDrained};

TransportErrorCode abandon_code(const PathAbandonReason& reason) {
  using K = PathAbandonReason::Kind;
  switch (reason.kind) {
    case K::ApplicationClosed:
    case K::RemoteAbandoned:
      return TransportErrorCode(reason.error_code);
    case K::ValidationFailed:
    case K::TimedOut:
    case K::UnusableAfterNetworkChange:
      break;
  }
  return TransportErrorCode::PATH_UNSTABLE_OR_POOR;
}

bool refers_to(const frame::NewConnectionId& f, PathId id) { return f.path_id.value_or(PathId::ZERO) == id; }

void purge_path(Retransmits& r, PathId id) {
  auto& cids = r.new_cids;
  cids.erase(std::remove_if(cids.begin(), cids.end(), [&](const frame::NewConnectionId& f) { return refers_to(f, id); }),
             cids.end());
  if (r.ext) r.ext->path_status.erase(id);
}
}  // namespace

PathData* Connection::add_path(PathId path_id, const NetworkPath& network_path, Instant now,
                               std::optional<uint64_t> number) {
  // Every authenticated packet comes here: a known path is the common case.
  if (PathData* known = path_data_find(path_id)) return known;

  // A validated path to the same peer vouches for the new one and lends it a cautious RTT.
  std::optional<Duration> inherited_rtt;
  for (const auto& [id, st] : paths) {
    const PathData& d = st.data;
    if (!d.validated || abandoned_paths.contains(id)) continue;
    if (d.network_path.remote != network_path.remote) continue;
    if (network_path.local_ip && d.network_path.local_ip != network_path.local_ip) continue;
    inherited_rtt = std::max(d.rtt.get(), d.rtt.latest);
    break;
  }

  ORV_DEBUG(kPathLifecycleTarget, "path added", kv("validated", inherited_rtt.has_value()), kv("path_id", path_id),
            kv("network_path", network_path));

  ++path_generation;
  const auto peer_max = uint16_t(std::min<uint64_t>(peer_params.max_udp_payload_size.into_inner(), 65535));
  PathData data = PathData::create(network_path, allow_mtud, peer_max, now, path_generation, *config);
  if (inherited_rtt) {
    data.validated = true;
    data.rtt = RttEstimator(*inherited_rtt);
  }
  data.observed_address_report_pending = send_observed_address;

  PacketSpace& ds = space(spaces, SpaceId::Data);
  PacketNumberSpace pns = PacketNumberSpace::create(now, SpaceId::Data, rng);
  // The packet that opens the path is being processed: a copy of it is a duplicate.
  if (number) pns.dedup.insert(*number);
  ds.number_spaces.insert_or_assign(path_id, std::move(pns));

  auto [it, _] = paths.emplace(path_id, PathState{std::move(data), std::nullopt});
  if (!remote_cids.contains(path_id)) {
    ORV_DEBUG(kPathLifecycleTarget, "Remote opened path without issuing CIDs", kv("path_id", path_id));
    ds.pending.ext_mut().path_cids_blocked[path_id] = 0;
  }
  return &it->second.data;
}

std::expected<PathId, PathError> Connection::open_path(const NetworkPath&, PathStatus, Instant) {
  if (state.is_handshake() || config->max_concurrent_multipath_paths == 0 || !peer_params.initial_max_path_id)
    return std::unexpected(PathError(PathError::Kind::MultipathNotNegotiated));
  // Paths are opened by the client; the server only follows.
  return std::unexpected(PathError(PathError::Kind::ServerSideNotAllowed));
}

std::expected<void, ClosePathError> Connection::close_path_inner(Instant now, PathId path_id,
                                                                  PathAbandonReason reason) {
  if (state.is_handshake()) return std::unexpected(ClosePathError::Kind::MultipathNotNegotiated);
  if (state.is_drained()) return {};
  if (config->max_concurrent_multipath_paths == 0 || !peer_params.initial_max_path_id)
    return std::unexpected(ClosePathError::Kind::MultipathNotNegotiated);
  if (abandoned_paths.contains(path_id) || path_id.value > std::min(local_max_path_id, remote_max_path_id) ||
      !paths.contains(path_id))
    return std::unexpected(ClosePathError::Kind::ClosedPath);

  // The last open path stays, whoever asks: a live connection always has a path to send on, its
  // CONNECTION_CLOSE included, and no per-path step meets an empty path table once the abandoned
  // ones have drained. When the peer abandons it, the frame intake ends the connection instead.
  const bool another_open = std::any_of(paths.begin(), paths.end(), [&](const auto& e) {
    return e.first != path_id && !abandoned_paths.contains(e.first);
  });
  if (!another_open) return std::unexpected(ClosePathError::Kind::LastOpenPath);
  abandon_path(now, path_id, reason);
  return {};
}

void Connection::abandon_path(Instant now, PathId path_id, PathAbandonReason reason) {
  ORV_TRACE(kPathLifecycleTarget, "abandoning path", kv("path_id", path_id), kv("reason", reason.debug()));
  PacketSpace& ds = space(spaces, SpaceId::Data);
  ds.pending.ext_mut().path_abandon[path_id] = abandon_code(reason);

  // Frames about the path must not come back when the packets carrying them are lost.
  purge_path(ds.pending, path_id);
  for (auto& [_, pns] : ds.number_spaces)
    pns.sent_packets.for_each([&](uint64_t, SentPacketRecord& r) {
      if (r.retransmits) purge_path(*r.retransmits, path_id);
      return true;
    });

  ds.lookup(path_id).loss_probes = 0;
  endpoint_events.push(EndpointEvent::RetireResetToken{path_id});
  abandoned_paths.insert(path_id);
  for (PathTimer t : kStoppedOnAbandon) timers.stop(Timer::path(path_id, t));

  if ((state.is_handshake() || state.is_established()) && paths.contains(path_id) &&
      abandoned_paths.mark_drain_armed(path_id)) {
    const PathData& d = path_data(path_id);
    const Duration pto = checked_add(d.rtt.pto_base(), ack_delay.max_ack_delay());
    timers.set(Timer::path(path_id, PathTimer::PathDrained), checked_add(now, checked_mul(pto, 3)));
  }
  set_loss_detection_timer(now, path_id);
  events.emplace_back(app_event::Path{path_event::Abandoned{path_id, reason}});
}

}  // namespace velk_proto::connection

namespace velk_proto::connection {

std::vector<PathId> Connection::collect_path_ids() const {
  std::vector<PathId> out;
  for (const auto& [id, pns] : space(spaces, SpaceId::Data).number_spaces)
    if (!pns.ack.ranges.empty()) out.push_back(id);
  return out;
}

std::vector<PathId> Connection::paths_with_pending_acks() const {
  std::vector<PathId> out;
  for (const auto& [id, pns] : space(spaces, SpaceId::Data).number_spaces)
    if (!pns.ack.ranges.empty() && pns.ack.ack_now) out.push_back(id);
  return out;
}

std::size_t Connection::active_cid_len(std::size_t start) const {
  std::size_t best = start;
  for (const auto& [_, q] : remote_cids) best = std::max(best, q.active().size());
  return best;
}

std::size_t Connection::max_over_paths(std::size_t start) const {
  std::size_t best = start;
  for (const auto& [_, st] : local_cid_state) best = std::max<std::size_t>(best, st.cid_len());
  return best;
}

std::optional<std::pair<Instant, PathId>> Connection::earliest_cid_expiry() const {
  std::optional<std::pair<Instant, PathId>> best;
  for (const auto& [id, st] : local_cid_state) {
    auto at = st.next_expiry();
    if (at && (!best || std::pair(*at, id.value) < std::pair(best->first, best->second.value))) best.emplace(*at, id);
  }
  return best;
}

std::vector<uint64_t> Connection::collect_sent_packet_numbers(const SentPackets& sent, uint64_t start, uint64_t end,
                                                              std::optional<uint64_t> exclude, uint64_t& bytes) {
  std::vector<uint64_t> out;
  sent.for_each([&](uint64_t n, const SentPacketRecord& r) {
    if (n >= end) return false;
    if (n >= start && n != exclude) {
      out.push_back(n);
      bytes = bytes > std::numeric_limits<uint64_t>::max() - r.size ? std::numeric_limits<uint64_t>::max()
                                                                     : bytes + r.size;
    }
    return true;
  });
  return out;
}

}  // namespace velk_proto::connection
