#include <unistd.h>

#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "common/debug_fmt.hpp"
#include "common/log.hpp"
#include "orvanta-p2p/pid_file.hpp"
#include "orvanta-p2p/server/certificate_expiry.hpp"
#include "orvanta-p2p/proxy_addresses.hpp"
#include "orvanta-p2p/server/prometheus.hpp"
#include "orvanta-p2p/server/lifecycle.hpp"
#include "orvanta-p2p/server/runtime.hpp"
#include "orvanta-p2p/server/status.hpp"
#include "process.hpp"

namespace orvanta_sp {

using namespace orvanta_p2p::server;

namespace {

// The program's version and where each transport listens, with the port the kernel gave when 0
// was configured: what an operator checks first.
void log_listeners(const ServerSettings& settings) {
  using common::log::kv;
  ORV_INFO("orvanta_sp", "orvanta-sp", kv("version", ORVANTA_SP_VERSION));
  if (settings.transport_mode != TransportMode::H2Only)
    ORV_INFO("orvanta_sp", "listening for HTTP/3 on UDP", kv("listen", settings.listen));
  if (settings.transport_mode != TransportMode::H3Only)
    ORV_INFO("orvanta_sp", "listening for HTTP/2 on TCP", kv("listen", settings.listen));
}

}  // namespace

boost::asio::awaitable<std::optional<StartupError>> async_main(ProcessSignals& signals, const ProcessOptions& process) {
  // The `.env` file and the log output are set up by `main` before the worker threads start.

  // One snapshot of the environment; nothing reads the environment after this.
  auto env = snapshot_environment(::environ);
  if (!env) co_return StartupError{env.error()};

  auto options = ServerOptions::from_env(*env);
  if (!options) co_return StartupError{options.error()};

  std::string pid_file = env_lookup(*env, "ORVANTA_SP_PID_FILE").value_or(std::string(kDefaultPidFile));
  auto prometheus_listen = env_prometheus_listen(*env);
  if (!prometheus_listen) co_return StartupError{prometheus_listen.error()};
  std::optional<std::string> prometheus_token = env_lookup(*env, "ORVANTA_SP_PROMETHEUS_TOKEN");
  const std::optional<std::string> notify_socket = env_lookup(*env, "NOTIFY_SOCKET");

  log_options(*options, pid_file, *prometheus_listen, prometheus_token);
  log_process_options(process.log_filter, process.worker_threads);

  // Held until the end of the run; every later start-up error removes the file through it.
  auto pid_guard = PidFile::create(pid_file);
  if (!pid_guard) co_return StartupError{pid_guard.error()};

  // Resolved even when tunnelling is off: the addresses are also what the status report shows.
  auto proxy_addresses = resolve_proxy_public_addresses(options->proxy_public_addresses, options->listen);
  if (!proxy_addresses) co_return StartupError{proxy_addresses.error()};
  ORV_INFO("orvanta_sp", proxy_addresses->auto_detected ? "auto-detected proxy public addresses" : "option",
           common::log::kv("proxy_public_addresses", common::debug_list(proxy_addresses->addresses)));
  options->proxy_public_addresses = proxy_addresses->addresses;

  ServerSettings settings = options->to_settings();

  const common::SocketAddr listen = settings.listen;
  auto endpoint = co_await endpoint::ServerEndpoint::bind(std::move(settings), listen);
  if (!endpoint) co_return StartupError{endpoint.error()};

  log_listeners(*endpoint->settings());
  warn_certificate_expiry(endpoint->settings()->cert, std::chrono::system_clock::now());

  runtime::ServerRuntime server = runtime::ServerRuntime::create(std::move(*endpoint));
  PeerTable peer_table;
  server.spawn_lifecycle = lifecycle::lifecycle_handler(co_await boost::asio::this_coro::executor, peer_table);
  server.print_status = [peer_table](const endpoint::ServerEndpoint& ep) { print_status(peer_table, ep); };

  ORV_INFO("orvanta_sp", "Server started");
  ORV_INFO("orvanta_sp", "Press Ctrl+C to exit, or SIGTERM to gracefully shutdown");

  if (*prometheus_listen) {
    orvanta_p2p::server::prometheus::spawn_serve_metrics(co_await boost::asio::this_coro::executor,
                                                         **prometheus_listen, prometheus_token);
  }

  spawn_sighup_reload_task(co_await boost::asio::this_coro::executor, server.endpoint.clone(), signals);
  notify_service_ready(notify_socket);

  co_await runtime::run_main_loop(std::move(server), shutdown_signal(signals.shutdown));

  // End of the run: locals go in reverse order, the runtime first, then the PID-file guard,
  // which removes the file.
  co_return std::nullopt;
}

}  // namespace orvanta_sp
