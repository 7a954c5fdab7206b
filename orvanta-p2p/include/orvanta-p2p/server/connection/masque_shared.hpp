#pragma once
// What the tunnels of every connection of a server share, over either transport: made once by
// the endpoint and held by each connection through one pointer.
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "masque-proto/proxy/pool.hpp"
#include "masque/proxy/delivery.hpp"
#include "masque/proxy/io.hpp"

namespace orvanta_p2p::server::connection {

// The ports, the local delivery registry, the adopter of proxy sockets and the runtime their
// timers run on. Parts left empty get harmless stand-ins (an empty pool: every tunnel is refused
// 503).
struct MasqueShared {
  std::shared_ptr<masque_proto::proxy::ProxyEndpointPool> pool;
  std::shared_ptr<masque::proxy::LocalDeliveryRegistry> delivery;
  masque::proxy::SocketAdopter adopt;
  std::optional<boost::asio::any_io_executor> executor;  // none: deadlines are checked on each pass only
};

namespace h2 {
using connection::MasqueShared;
}  // namespace h2

}  // namespace orvanta_p2p::server::connection
