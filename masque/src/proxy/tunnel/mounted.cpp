/*
 * Logs how a tunnel ended and gives its endpoint back.
 */
#include "masque/proxy/tunnel/mounted.hpp"

#include "common/log.hpp"

namespace masque::proxy::tunnel {

using common::log::kv;

void log_tunnel_end(const DriverLog& log, uint64_t stream_id, const std::optional<common::IoError>& error) {
  if (error) {
    ORV_DEBUG(log.target, "MASQUE tunnel failed", kv("stream_id", log.stream_id(stream_id)), kv("error", error->display()));
  } else {
    ORV_DEBUG(log.target, "MASQUE tunnel ended", kv("stream_id", log.stream_id(stream_id)));
  }
}

void release_endpoint(LocalDeliveryRegistry* delivery, masque_proto::proxy::ProxyEndpointPool* pool,
                      const common::SocketAddr& own_endpoint) {
  // The inbox goes first: once the port is back in the pool another tunnel may register under it,
  // and a later unregister would remove that tunnel's inbox.
  if (delivery) delivery->unregister(own_endpoint);
  if (pool) pool->release(own_endpoint);
}

}  // namespace masque::proxy::tunnel
