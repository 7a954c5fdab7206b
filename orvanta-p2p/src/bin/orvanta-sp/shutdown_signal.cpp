#include <csignal>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/fatal.hpp"
#include "common/log.hpp"
#include "process.hpp"

namespace orvanta_sp {

namespace {

// Created by the first caller and never destroyed: once caught, SIGINT and SIGTERM stay caught
// until the process exits, so a second signal during the drain cannot end it early.
boost::asio::signal_set& process_signals(const boost::asio::any_io_executor& ex) {
  static boost::asio::signal_set* set = [&] {
    auto* s = new boost::asio::signal_set(ex);
    boost::system::error_code ec;
    s->add(SIGINT, ec);
    if (ec) common::fatal("failed to install Ctrl+C handler");
    s->add(SIGTERM, ec);
    if (ec) common::fatal("failed to install signal handler");
    ORV_DEBUG("orvanta_sp", "listening for SIGINT and SIGTERM");
    return s;
  }();
  return *set;
}

}  // namespace

boost::asio::awaitable<void> shutdown_signal() {
  auto& signals = process_signals(co_await boost::asio::this_coro::executor);
  // A signal that arrives while nobody waits is kept by the set for the next wait.
  co_await signals.async_wait(boost::asio::use_awaitable);
  ORV_INFO("orvanta_sp", "Shutdown signal received, starting graceful shutdown");
}

}  // namespace orvanta_sp
