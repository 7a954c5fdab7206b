// A change of the local network: the peer must learn the new address, so paths that can recover
// are probed on fresh connection IDs and the others are abandoned. A server cannot open
// replacement paths; the client does that on its side.
#include <vector>

#include "common/log.hpp"
#include "velk-proto/connection/connection.hpp"

namespace velk_proto::connection {

namespace {
using common::log::kv;
constexpr std::string_view kNetworkChangeTarget = Connection::kTarget;

struct Unrecoverable {
  NetworkPath network_path;
  PathId id;
  PathStatus status;
};
}  // namespace

void Connection::on_network_change(std::shared_ptr<const PathRecoveryHint> hint, Instant now) {
  ORV_DEBUG(kNetworkChangeTarget, "network changed");
  if (state.is_drained()) return;

  if (highest_space == SpaceId::Initial || highest_space == SpaceId::Handshake) {
    for (auto& [_, ps] : paths) ps.data.network_path.local_ip.reset();
    rotate_remote_cid(PathId::ZERO);
    for (auto& [_, pns] : space(spaces, highest_space).number_spaces) pns.send_ping = true;
    return;
  }

  const bool multipath = is_multipath_negotiated();
  std::vector<PathId> recoverable;
  std::vector<Unrecoverable> replace;
  std::size_t examined = 0;
  for (auto& [id, ps] : paths) {
    if (abandoned_paths.contains(id)) continue;
    ++examined;
    const NetworkPath before = ps.data.network_path;
    ps.data.network_path.local_ip.reset();
    const bool ok = !multipath || !hint || hint->is_recoverable(id, before);
    if (ok) recoverable.push_back(id);
    else replace.push_back({ps.data.network_path, id, ps.data.local_status});
  }

  const bool none_survive = replace.size() == examined;
  for (const Unrecoverable& u : replace) {
    const PathAbandonReason reason{PathAbandonReason::Kind::UnusableAfterNetworkChange, wire::VarInt()};
    if (none_survive) {
      // Keep the old path unless its replacement exists.
      if (auto opened = open_path(u.network_path, u.status, now); !opened) {
        if (opened.error().kind != PathError::Kind::ServerSideNotAllowed)
          ORV_DEBUG(kNetworkChangeTarget, "Failed to open new path for network change", kv("e", opened.error().display()));
        recoverable.push_back(u.id);
        continue;
      }
      if (auto closed = close_path_inner(now, u.id, reason); !closed) {
        ORV_DEBUG(kNetworkChangeTarget, "Failed to close unrecoverable path after network change",
                  kv("e", closed.error().display()));
        recoverable.push_back(u.id);
      }
    } else {
      if (auto closed = close_path_inner(now, u.id, reason); !closed) {
        ORV_DEBUG(kNetworkChangeTarget, "Failed to close unrecoverable path after network change",
                  kv("e", closed.error().display()));
        recoverable.push_back(u.id);
        continue;
      }
      if (auto opened = open_path(u.network_path, u.status, now); !opened)
        ORV_DEBUG(kNetworkChangeTarget, "Failed to open new path for network change", kv("e", opened.error().display()));
    }
  }

  std::sort(recoverable.begin(), recoverable.end());
  for (PathId id : recoverable) {
    if (PacketNumberSpace* pns = space(spaces, SpaceId::Data).find(id)) {
      pns->send_ping = true;
      if (peer_params.min_ack_delay) pns->send_immediate_ack = true;
    }
    path_data_expect(id).pto_count = 0;
    set_loss_detection_timer(now, id);
    // A fresh CID so the peer sees a new connection, not a spoofed one. Unlike a migration this
    // leaves the peer's stored reset token alone.
    auto q = remote_cids.find(id);
    if (q == remote_cids.end()) continue;
    auto retired = q->second.next();
    if (!retired) continue;
    auto& retire = space(spaces, SpaceId::Data).pending.retire_cids;
    for (uint64_t seq = retired->start; seq < retired->end; ++seq) retire.emplace_back(id, seq);
    endpoint_events.push(EndpointEvent::ResetToken{path_data_expect(id).network_path.remote, id, retired->token});
  }
}

void Connection::open_nat_traversal_paths(Instant) {
  // Server role: reached addresses are the client's to turn into paths.
}

}  // namespace velk_proto::connection
