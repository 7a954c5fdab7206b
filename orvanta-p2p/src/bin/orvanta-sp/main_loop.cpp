#include "common/log.hpp"
#include "process.hpp"

namespace orvanta_sp {

// Until the server endpoint is in place there is nothing to accept or drain: the loop waits for
// the shutdown signal only. The server runtime replaces this with its accept, status and drain loop.
boost::asio::awaitable<void> run_main_loop(const orvanta_p2p::server::ServerSettings& /*settings*/) {
  co_await shutdown_signal();
  ORV_INFO("orvanta_p2p::server::runtime", "closing endpoint and waiting for connections to drain");
  ORV_INFO("orvanta_p2p::server::runtime", "all connections drained, exit");
}

}  // namespace orvanta_sp
