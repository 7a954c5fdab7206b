#include <pthread.h>

#include <csignal>
#include <cstdio>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/fatal.hpp"
#include "common/log.hpp"
#include "process.hpp"

namespace orvanta_sp {

namespace {

sigset_t signal_mask(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  return set;
}

}  // namespace

void block_process_signals() {
  const sigset_t set = signal_mask({SIGHUP, SIGINT, SIGTERM});
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) common::fatal("failed to block SIGHUP, SIGINT and SIGTERM");
}

ProcessSignals::ProcessSignals(boost::asio::io_context& ioc) : shutdown(ioc), reload(ioc) {
  boost::system::error_code ec;
  shutdown.add(SIGINT, ec);
  if (ec) common::fatal("failed to install Ctrl+C handler");
  shutdown.add(SIGTERM, ec);
  if (ec) common::fatal("failed to install signal handler");
  ORV_DEBUG("orvanta_sp", "listening for SIGINT and SIGTERM");
  reload.add(SIGHUP, ec);
  if (ec) {
    // SIGHUP then stays blocked in every thread: a reload request is lost, but it cannot end the
    // server either.
    std::fprintf(stderr, "failed to install SIGHUP handler: %s\n", ec.message().c_str());
  } else {
    reload_installed = true;
  }
  // A signal that came while blocked is delivered now, to its handler, and waits in its set.
  const sigset_t set = reload_installed ? signal_mask({SIGHUP, SIGINT, SIGTERM}) : signal_mask({SIGINT, SIGTERM});
  if (::pthread_sigmask(SIG_UNBLOCK, &set, nullptr) != 0) common::fatal("failed to unblock the caught signals");
}

boost::asio::awaitable<void> shutdown_signal(boost::asio::signal_set& signals) {
  // A signal that arrived while nobody waited, even before the server ran, is kept by the set
  // for this wait.
  co_await signals.async_wait(boost::asio::use_awaitable);
  ORV_INFO("orvanta_sp", "Shutdown signal received, starting graceful shutdown");
}

}  // namespace orvanta_sp
