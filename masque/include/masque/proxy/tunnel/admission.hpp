#pragma once
// The admission of a CONNECT-UDP request up to its response, the same over HTTP/2 and HTTP/3:
// the request rules, the tunnel limit and the port (`ProxyConnection::accept_tunnel`), then the
// bind of the proxy socket and the head of the 2xx.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/time.hpp"
#include "masque-proto/proxy/connection.hpp"
#include "masque-proto/proxy/request.hpp"
#include "masque/proxy/io.hpp"
#include "masque/proxy/tunnel/driver_log.hpp"

namespace masque::proxy::tunnel {

// An admitted tunnel with its socket bound, and the head of its 2xx response.
struct AdmittedTunnel {
  BoundProxySocket bound;
  masque_proto::proxy::BindResponse response;
};

// Where an admitted tunnel's port and socket come from: the server's shared pool and adopter.
struct TunnelSources {
  const std::shared_ptr<masque_proto::proxy::ProxyEndpointPool>& pool;
  const SocketAdopter& adopt;
};

// One CONNECT-UDP request as the transport read it.
struct TunnelRequest {
  std::span<const uint8_t, 32> peer_key;
  uint64_t stream_id = 0;
  masque_proto::proxy::BindRequestHead head;
  std::optional<std::string_view> protocol;  // the extended-CONNECT protocol, if any
  bool structured_fields = false;            // the response names addresses in the structured form
};

// A refusal or a failed bind (503; the tunnel is removed and its ports given back) yields the
// status to answer with. Once bound, the tunnel's own endpoint is the socket's bind address.
std::expected<AdmittedTunnel, uint16_t> admit_tunnel(masque_proto::proxy::ProxyConnection& proxy, TunnelSources sources,
                                                     const TunnelRequest& request,
                                                     masque_proto::proxy::TunnelTransport transport, common::Instant now,
                                                     const DriverLog& log);

}  // namespace masque::proxy::tunnel
