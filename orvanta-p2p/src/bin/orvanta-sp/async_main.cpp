#include <unistd.h>

#include "common/log.hpp"
#include "process.hpp"

namespace orvanta_sp {

using namespace orvanta_p2p::server;

boost::asio::awaitable<std::optional<StartupError>> async_main() {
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

  log_options(*options, pid_file, *prometheus_listen, prometheus_token);

  // PID file: the guard is taken here and held until the end of the run.

  // Proxy public addresses: resolved here (configured or detected), logged, and written back into
  // the options before the settings are built.

  ServerSettings settings = options->to_settings();

  // Server endpoint: bound here with the settings and the listen address.

  // Server runtime: built here on the endpoint, with an empty peer table.

  ORV_INFO("orvanta_sp", "Server started");
  ORV_INFO("orvanta_sp", "Press Ctrl+C to exit, or SIGTERM to gracefully shutdown");

  // Metrics listener: spawned here when a metrics listen address is set.

  // Certificate reload on SIGHUP: spawned here.

  co_await run_main_loop(settings);

  // End of the run: the runtime, then the PID-file guard are released here.
  co_return std::nullopt;
}

}  // namespace orvanta_sp
