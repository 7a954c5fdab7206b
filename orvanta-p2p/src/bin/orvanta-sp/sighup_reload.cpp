#include <chrono>
#include <csignal>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "orvanta-p2p/server/certificate_expiry.hpp"
#include "process.hpp"

namespace orvanta_sp {

namespace {

// Reloads run one at a time: the next SIGHUP is awaited only after the previous reload ended.
boost::asio::awaitable<void> sighup_reload_task(orvanta_p2p::server::endpoint::ServerEndpoint endpoint) {
  boost::asio::signal_set signals(co_await boost::asio::this_coro::executor);
  boost::system::error_code ec;
  signals.add(SIGHUP, ec);
  if (ec) {
    std::fprintf(stderr, "failed to install SIGHUP handler: %s\n", ec.message().c_str());
    co_return;
  }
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
                              orvanta_p2p::server::endpoint::ServerEndpoint endpoint) {
  boost::asio::co_spawn(executor, sighup_reload_task(std::move(endpoint)), boost::asio::detached);
}

}  // namespace orvanta_sp
