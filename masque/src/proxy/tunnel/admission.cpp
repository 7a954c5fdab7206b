/*
 * Turns a tunnel request into an admitted tunnel: it has the connection's protocol state accept
 * the request and assign an endpoint, binds a socket for that endpoint and builds the response
 * headers. A failure of either of the first two steps returns an HTTP status instead.
 */
#include "masque/proxy/tunnel/admission.hpp"

#include "common/log.hpp"

namespace masque::proxy::tunnel {

using common::log::kv;
using masque_proto::proxy::ProxyConnection;
using masque_proto::proxy::ProxyEndpointPool;

std::expected<AdmittedTunnel, uint16_t> admit_tunnel(ProxyConnection& proxy, TunnelSources sources,
                                                     const TunnelRequest& request,
                                                     masque_proto::proxy::TunnelTransport transport, common::Instant now,
                                                     const DriverLog& log) {
  const uint64_t stream_id = request.stream_id;
  const auto& pool = sources.pool;
  const auto peer_key = request.peer_key;
  auto endpoint = proxy.accept_tunnel(stream_id, pool, peer_key, request.head,
                                      masque_proto::proxy::protocol_mismatch(request.protocol), transport, now);
  if (!endpoint) {
    const uint16_t status = masque_proto::proxy::status(endpoint.error());
    ORV_TRACE(log.target, "MASQUE CONNECT-UDP refused", kv("stream_id", log.stream_id(stream_id)), kv("status", status));
    return std::unexpected(status);
  }
  auto bound = bind_proxy_socket(sources.adopt, *pool, peer_key, std::move(*endpoint));
  if (!bound) {
    ORV_WARN(log.target, "failed to bind a proxy endpoint for the MASQUE tunnel", kv("stream_id", log.stream_id(stream_id)),
             kv("error", bound.error().display()));
    // The tunnel was entered in the connection before the bind, so it has to be taken out again
    // here. bind_proxy_socket has already released the ports it tried.
    proxy.remove(stream_id);
    return std::unexpected(masque_proto::proxy::status(masque_proto::proxy::TunnelRefusal::Unavailable));
  }
  // The bind may have moved on to another port than the one first assigned, so the tunnel records
  // the address that was really bound.
  if (auto* t = proxy.find(stream_id)) t->own_endpoint = bound->endpoint.bind_addr;
  auto response = masque_proto::proxy::bind_response_headers(bound->endpoint.public_addrs, request.structured_fields);
  return AdmittedTunnel{std::move(*bound), std::move(response)};
}

}  // namespace masque::proxy::tunnel
