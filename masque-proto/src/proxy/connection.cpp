/*
 * Decides whether a bind request on a stream may open a tunnel, and if so takes an endpoint from
 * the pool and records the tunnel under its stream ID. The new tunnel then waits for a context
 * assignment until its deadline.
 */
#include "masque-proto/proxy/connection.hpp"

#include "common/log.hpp"

namespace masque_proto::proxy {

namespace {
constexpr std::string_view kConnectionTarget = "masque_proto::proxy::connection";
using common::log::kv;
}  // namespace

std::expected<ProxyEndpoint, TunnelRefusal> ProxyConnection::accept_tunnel(uint64_t stream_id,
                                                                           const std::shared_ptr<ProxyEndpointPool>& pool,
                                                                           std::span<const uint8_t, 32> peer_key,
                                                                           const BindRequestHead& head, bool protocol_mismatch,
                                                                           TunnelTransport kind, common::Instant now) {
  if (auto ok = classify_bind_request(head, protocol_mismatch); !ok) return std::unexpected(ok.error());
  if (tunnels.size() >= max_tunnels) {
    ORV_DEBUG(kConnectionTarget, "MASQUE tunnel rejected: tunnel limit reached", kv("stream_id", stream_id), kv("max", max_tunnels));
    return std::unexpected(TunnelRefusal::Unavailable);
  }
  // A stream carries one tunnel; a second one there would orphan the first one's port.
  if (!pool || tunnels.contains(stream_id)) return std::unexpected(TunnelRefusal::Unavailable);
  // Taken after the other checks, so that a refused request never holds a port that would have to
  // be given back.
  auto endpoint = pool->take(peer_key);
  if (!endpoint) return std::unexpected(TunnelRefusal::Unavailable);
  Tunnel t(target_policy, local_delivery, kind);
  t.state = TunnelState::AwaitingCompressionCapsule;
  t.pool = pool;
  // Registering a context in handle_assign clears this deadline, and handle_close sets a new one
  // when that context is closed.
  t.assignment_deadline = now + t.assignment_timeout;
  tunnels.emplace(stream_id, std::move(t));
  return std::move(*endpoint);
}

}  // namespace masque_proto::proxy
