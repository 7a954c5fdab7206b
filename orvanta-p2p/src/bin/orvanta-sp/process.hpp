#pragma once
// The program's start-up pieces, shared by its source files.
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "common/error_chain.hpp"
#include "common/io_error.hpp"
#include "orvanta-p2p/server/config.hpp"
#include "orvanta-p2p/server/endpoint.hpp"

namespace orvanta_sp {

// Why start-up failed; `main` prints "Error: " and `text()`, then exits with status 1.
struct StartupError {
  std::variant<orvanta_p2p::server::ConfigError, orvanta_p2p::server::NotUnicodeEnvVar, common::ChainError,
               common::IoError>
      kind;

  // Configuration errors keep the form operators already match on (`MissingEnvVar { key: "…" }`)
  // and chained errors their "Caused by:" list; an I/O error names the file or address that
  // failed and the system's reason, as one line of plain words.
  std::string text() const {
    return std::visit(
        [](const auto& e) {
          if constexpr (std::is_same_v<std::decay_t<decltype(e)>, common::IoError>) return e.display();
          else return e.debug();
        },
        kind);
  }
};

// Applies the first `.env` found from the working directory upwards, never overriding a set
// variable. A line that does not parse ends the loading and is reported on standard error with
// its number; other failures are silent. Runs before the worker threads start (setenv is not
// thread-safe).
void load_dotenv();

// Installs the process-wide log output: filter from ORVANTA_SP_LOG, colours unless NO_COLOR is
// set non-empty. A filter that does not parse, or names a word that is neither a level nor a
// target this program logs under, is not applied: the filter is "info", and a warning on standard
// error says why. Returns the filter in effect, as text.
std::string init_logging();

// The first thing `main` does, before any thread exists (threads inherit the mask): from here on
// SIGHUP, SIGINT and SIGTERM wait, pending, instead of ending the process by their default
// action, until `ProcessSignals` catches them.
void block_process_signals();

// The signals the process acts on, caught from before the worker threads start to the exit, so
// that none of them ends the process at any moment: SIGINT and SIGTERM end the run through the
// drain (one that came during start-up ends it as soon as the server runs), SIGHUP reloads the
// certificate and key (one that came during start-up is applied once the server runs). The sets
// keep a signal that nobody waits for yet. Lives, never destroyed, until the process exits.
struct ProcessSignals {
  // Installs the handlers, then unblocks the signals; stops the process when SIGINT or SIGTERM
  // cannot be caught. A SIGHUP that cannot be caught stays blocked, said so on standard error.
  explicit ProcessSignals(boost::asio::io_context& ioc);
  ProcessSignals(const ProcessSignals&) = delete;
  ProcessSignals& operator=(const ProcessSignals&) = delete;

  boost::asio::signal_set shutdown;  // SIGINT and SIGTERM
  boost::asio::signal_set reload;    // SIGHUP
  bool reload_installed = false;
};

// Completes on the next SIGINT or SIGTERM of `signals` (ProcessSignals::shutdown), or at once on
// one that came earlier, then logs it. The listeners stay installed for the rest of the process,
// so later signals are absorbed.
boost::asio::awaitable<void> shutdown_signal(boost::asio::signal_set& signals);

// Spawns the detached task that reloads the certificate and key on every SIGHUP, for the
// connections accepted afterwards. It holds its own counted endpoint handle.
void spawn_sighup_reload_task(const boost::asio::any_io_executor& executor,
                              orvanta_p2p::server::endpoint::ServerEndpoint endpoint, ProcessSignals& signals);

// Tells a service manager that started the program with a notification socket (systemd's
// NOTIFY_SOCKET, under Type=notify) that the server runs: it then counts the start as done, and
// sends a reload only from then on. Absent socket: nothing. Never waits for the manager: a
// failure, a full queue included, is logged, no more.
void notify_service_ready(const std::optional<std::string>& notify_socket);

// What `main` settled before the runtime existed, echoed with the options.
struct ProcessOptions {
  std::string log_filter;  // in effect
  unsigned worker_threads = 0;
};

// The start-up sequence, the main loop and the end of the run. Empty on success.
boost::asio::awaitable<std::optional<StartupError>> async_main(ProcessSignals& signals, const ProcessOptions& process);


}  // namespace orvanta_sp
