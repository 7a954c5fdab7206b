#pragma once
// The MASQUE state of one peer connection (HTTP/2 or HTTP/3): its tunnels by request stream id,
// the tunnel limit, and what every new tunnel inherits. `accept_tunnel` is the only way a tunnel
// comes into being. Lives inside the connection's record and is used under its mutex.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <unordered_map>

#include "common/hash.hpp"
#include "common/time.hpp"
#include "masque-proto/proxy/pool.hpp"
#include "masque-proto/proxy/request.hpp"
#include "masque-proto/proxy/target_policy.hpp"
#include "masque-proto/proxy/tunnel.hpp"

namespace masque_proto::proxy {

inline constexpr uint64_t kMaxTunnelsPerConnection = 1;

// Stream ids are chosen by the peer: the map is keyed with the per-process seed.
struct StreamIdHash {
  std::size_t operator()(uint64_t id) const noexcept { return common::process_hash(&id, sizeof id, 0x4d51); }
};

struct ProxyConnection {
  // A tunnel stays here from its admission until the driver removes it, ended or not.
  std::unordered_map<uint64_t, Tunnel, StreamIdHash> tunnels;
  uint64_t max_tunnels = kMaxTunnelsPerConnection;
  std::shared_ptr<const TargetPolicy> target_policy;
  bool local_delivery = true;

  ProxyConnection(std::shared_ptr<const TargetPolicy> policy, bool local_delivery_)
      : target_policy(std::move(policy)), local_delivery(local_delivery_) {}

  // Request rules first, then the tunnel limit, then a port from the pool: a refused request
  // changes nothing and takes no port. An accepted tunnel is stored awaiting its compression
  // assignment, due `assignment_timeout` after `now`.
  std::expected<ProxyEndpoint, TunnelRefusal> accept_tunnel(uint64_t stream_id, const std::shared_ptr<ProxyEndpointPool>& pool,
                                                            std::span<const uint8_t, 32> peer_key, const BindRequestHead& head,
                                                            bool protocol_mismatch, TunnelTransport kind, common::Instant now);

  Tunnel* find(uint64_t stream_id) {
    auto it = tunnels.find(stream_id);
    return it == tunnels.end() ? nullptr : &it->second;
  }
  // Whether the stream of a tunnel waits on its peer: its capsule counts in the capsule budget
  // (waiting for its grant, or granted and not complete).
  bool waits_on_a_stream() const {
    for (const auto& [id, t] : tunnels)
      if (t.stream_buffer.claimed()) return true;
    return false;
  }
  // The peer answered no probe: every tunnel whose stream waits on it ends (what its capsule held
  // or waited for in the budget going back); the others go on. Whether one ended.
  bool end_tunnels_waiting_on_a_stream() {
    bool ended = false;
    for (auto& [id, t] : tunnels) {
      if (!t.stream_buffer.claimed()) continue;
      t.end_on_unanswered_probe();
      ended = true;
    }
    return ended;
  }
  // Removes and drops the tunnel of `stream_id`; false when there is none. Its port is the
  // caller's to give back (the driver knows the endpoint it bound).
  bool remove(uint64_t stream_id) { return tunnels.erase(stream_id) > 0; }
};

}  // namespace masque_proto::proxy
