#pragma once
// What the connections of a server share beyond its settings, over either transport: the parts
// of their tunnels and the server's budgets. Made once by the endpoint and held by each connection
// through one pointer, which keeps the budgets alive for as long as a connection counts in them.
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "masque-proto/proxy/pool.hpp"
#include "masque/proxy/delivery.hpp"
#include "masque/proxy/io.hpp"
#include "orvanta-p2p/server/budgets.hpp"

namespace orvanta_p2p::server::connection {

// The ports, the local delivery registry, the adopter of proxy sockets and the runtime their
// timers run on, and the budgets. Parts left empty get harmless stand-ins (an empty pool: every
// tunnel is refused 503; budgets of their own at the usual sizes).
struct MasqueShared {
  std::shared_ptr<masque_proto::proxy::ProxyEndpointPool> pool;
  std::shared_ptr<masque::proxy::LocalDeliveryRegistry> delivery;
  masque::proxy::SocketAdopter adopt;
  std::optional<boost::asio::any_io_executor> executor;  // none: deadlines are checked on each pass only
  // The capsule budget (for /signal and tunnel streams) and the signal budget (for the queues).
  ServerBudgets budgets;
};

namespace h2 {
using connection::MasqueShared;
}  // namespace h2

}  // namespace orvanta_p2p::server::connection
