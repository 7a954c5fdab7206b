#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "orvanta-p2p/server/certificate_expiry.hpp"
#include "process.hpp"

namespace orvanta_sp {

namespace {

// Reloads run one at a time: the next SIGHUP is awaited only after the previous reload ended. A
// SIGHUP that came before the task ran (from the start of the process on) is waiting in the set,
// and is reloaded for now: the files may have changed after start-up read them.
boost::asio::awaitable<void> sighup_reload_task(orvanta_p2p::server::endpoint::ServerEndpoint endpoint,
                                                boost::asio::signal_set& signals) {
  while (true) {
    auto [wait_ec, signo] = co_await signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (wait_ec == boost::asio::error::operation_aborted) co_return;
    (void)signo;
    ORV_INFO("orvanta_sp", "SIGHUP received, reloading TLS server config");
    auto reloaded = endpoint.reload_tls();
    if (reloaded) {
      ORV_INFO("orvanta_sp", "TLS server config reloaded");
      orvanta_p2p::server::warn_certificate_expiry(endpoint.settings()->cert, std::chrono::system_clock::now());
    } else {
      ORV_ERROR("orvanta_sp", "failed to reload TLS server config", common::log::kv("error", reloaded.error().display()));
    }
  }
}

}  // namespace

void spawn_sighup_reload_task(const boost::asio::any_io_executor& executor,
                              orvanta_p2p::server::endpoint::ServerEndpoint endpoint, ProcessSignals& signals) {
  if (!signals.reload_installed) return;
  boost::asio::co_spawn(executor, sighup_reload_task(std::move(endpoint), signals.reload), boost::asio::detached);
}

}  // namespace orvanta_sp
