// After a packet's frames: following a client that moved to a new address (and, with NAT
// traversal, a changed local address). Only the newest non-probing packet of a path moves it,
// so reordered or probe-only packets never do.
#include <algorithm>

#include <fmt/format.h>

#include "common/fatal.hpp"
#include "common/log.hpp"
#include "velk-proto/connection/connection.hpp"

namespace velk_proto::connection {

namespace {
using common::log::kv;
constexpr std::string_view kMigrationTarget = Connection::kTarget;

bool same_ipv4_host(const common::SocketAddr& a, const common::SocketAddr& b) {
  return !a.is_v6() && !b.is_v6() && a.ip == b.ip;
}
}  // namespace

void Connection::migrate_after_packet(Instant now, const NetworkPath& network_path, PathId path_id, uint64_t number,
                                      bool probing) {
  // Without NAT traversal a packet from the path's own remote changes nothing here: the common
  // case is settled before the packet-number and state checks.
  if (!nat_traversal)
    if (const PathData* d = path_data_find(path_id); d && d->network_path.remote == network_path.remote) return;
  // Multipath without NAT traversal has no probing packets: a new path would be a new PathId.
  if (is_multipath_negotiated() && !nat_traversal) probing = false;
  const PacketNumberSpace* pns = space(spaces, SpaceId::Data).find(path_id);
  if (!pns) common::fatal(fmt::format("PacketNumberSpace missing for {}", path_id));
  if (probing || !pns->ack.largest_received || pns->ack.largest_received->first != number) return;

  auto it = paths.find(path_id);
  if (it == paths.end()) common::fatal("known path");
  PathState& ps = it->second;
  const bool settled = !state.is_handshake() && handshake_keys_discarded();

  if (settled && nat_traversal && network_path.local_ip) {
    NetworkPath& cur = ps.data.network_path;
    if (cur.local_ip && cur.local_ip != network_path.local_ip)
      ORV_DEBUG(kMigrationTarget, "local address passive migration", kv("path_id", path_id), kv("new_4tuple", network_path),
                kv("prev_4tuple", cur));
    cur.local_ip = network_path.local_ip;
  }

  if (!settled || !server_config || !server_config->migration) return;
  if (network_path.remote == ps.data.network_path.remote) return;

  ++path_generation;
  ORV_TRACE(kMigrationTarget, "migration initiated", kv("new_4tuple", network_path),
            kv("prev_4tuple", ps.data.network_path), kv("path_id", path_id));
  const Duration pto_old = checked_add(ps.data.rtt.pto_base(), ack_delay.max_ack_delay());

  // A port-only change of an IPv4 peer is NAT rebinding: the path itself is the same.
  const auto peer_max = uint16_t(std::min<uint64_t>(peer_params.max_udp_payload_size.into_inner(), 65535));
  PathData fresh = same_ipv4_host(network_path.remote, ps.data.network_path.remote)
                       ? PathData::from_previous(network_path, ps.data, now, path_generation)
                       : PathData::create(network_path, allow_mtud, peer_max, now, path_generation, *config);
  fresh.observed_address = ps.data.observed_address;
  if (pending_observed_address) {
    const frame::ObservedAddr& o = *pending_observed_address;
    if (auto addr = fresh.observed_address_update(o.seq_no.into_inner(), o.socket_addr())) {
      ORV_INFO(kMigrationTarget, "adding observed addr event from migration");
      events.emplace_back(app_event::Path{path_event::ObservedAddr{path_id, *addr}});
    }
  }
  fresh.send_new_challenge = true;
  fresh.observed_address_report_pending = send_observed_address;

  PathData old = std::exchange(ps.data, std::move(fresh));
  // The last validated network path is what a failed validation falls back to: a validated old
  // record becomes the fallback (and is probed once more), an unvalidated one is dropped and an
  // earlier fallback kept. Keeping the unvalidated one instead would leave a connection whose
  // peer was seen at an address that never answers (a spoofed or short-lived NAT binding) with
  // nothing to return to.
  auto queue = remote_cids.find(path_id);
  if (old.validated && queue != remote_cids.end()) {
    old.send_new_challenge = true;
    ps.prev.emplace(std::move(old), queue->second.active());
  }

  const Duration pto_new = checked_add(ps.data.rtt.pto_base(), ack_delay.max_ack_delay());
  timers.set(Timer::path(path_id, PathTimer::PathValidationFailed),
             checked_add(now, checked_mul(std::max(pto_old, pto_new), 3)));
  rotate_remote_cid(path_id);
  spin = false;
}

}  // namespace velk_proto::connection
