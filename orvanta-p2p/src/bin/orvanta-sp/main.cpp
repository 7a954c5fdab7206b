// orvanta-sp: the super peer of the Orvanta overlay. Reads no command-line arguments.
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "common/io_error.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "orvanta-p2p/tls/tls_stream.hpp"
#include "orvanta-p2p/util/worker_pool.hpp"
#include "velk-udp/receive_backlog.hpp"
#include "process.hpp"

namespace {

using orvanta_p2p::server::kWorkerThreadsVar;

void write_stderr(const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= std::size_t(n);
  }
}

// What is still queued for standard output is written first, as long as a reader takes it.
void flush_output() {
  (void)common::log::flush(common::log::kExitFlushLimit);
  std::fflush(stdout);
}

// _exit skips the exit handlers, and with them the leak check a sanitized build runs at the end:
// that build checks here instead, while main's frame still holds what the abandoned tasks hold.
[[noreturn]] void leave(int status) {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
  ::_exit(status);
}

[[noreturn]] void exit_with_error(const std::string& text) {
  flush_output();
  write_stderr("Error: " + text + "\n");
  std::fflush(stderr);
  leave(1);
}

struct WorkerThreads {
  unsigned count = 1;
  std::optional<std::string> setting;  // the variable's value; absent: one per processor
};

// From the real environment only, before the `.env` file is applied, so that the file cannot set
// it; read as every option is (trimmed, blank counts as unset). Absent: one per processor.
WorkerThreads worker_threads() {
  orvanta_p2p::server::EnvMap env;
  if (const char* raw = std::getenv(kWorkerThreadsVar)) {
    // The words the snapshot of the environment would refuse it with, after the `.env` file.
    if (!common::is_valid_utf8(raw)) exit_with_error(orvanta_p2p::server::NotUnicodeEnvVar{kWorkerThreadsVar}.debug());
    env.emplace(kWorkerThreadsVar, raw);
  }
  const auto n = orvanta_p2p::server::env_worker_threads(env);
  if (!n) exit_with_error(n.error().debug());
  if (*n) return {**n, orvanta_p2p::server::env_lookup(env, kWorkerThreadsVar)};
  const unsigned processors = std::thread::hardware_concurrency();
  return {processors ? processors : 1, std::nullopt};
}

// The runtime's threads could not all start: one line naming the setting that asked for them.
std::string worker_threads_failure(const WorkerThreads& workers, const std::system_error& e) {
  const std::error_category& category = e.code().category();
  const std::string reason = category == std::system_category() || category == std::generic_category()
                                 ? common::IoError::from_errno(e.code().value()).display()
                                 : std::string(e.what());
  if (workers.setting)
    return fmt::format("cannot start {} worker threads {}={}: {}", workers.count, kWorkerThreadsVar, *workers.setting,
                       reason);
  return fmt::format("cannot start {} worker threads (one per processor; {} sets the number): {}", workers.count,
                     kWorkerThreadsVar, reason);
}

// A reader of standard output that goes away must not end the server: the failed write is
// dropped instead (the log output skips what it cannot write, as it drops what a reader that
// stalls leaves no room for).
void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

// Each peer costs a descriptor or two; the soft limit (often 1024, or less) would lock new peers
// out long before the machine runs short. The hard limit is what the operator allows.
void raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

int main() {
  // Before anything else: from here on a SIGHUP (a reload right after a start), SIGINT or SIGTERM
  // waits for its handler instead of ending the process without a word or a drain.
  orvanta_sp::block_process_signals();
  ignore_sigpipe();
  raise_descriptor_limit();
  const WorkerThreads workers = worker_threads();
  // Both touch the environment, so they run before any other thread exists.
  orvanta_sp::load_dotenv();
  const orvanta_sp::ProcessOptions process{orvanta_sp::init_logging(), workers.count};

  boost::asio::io_context ioc{static_cast<int>(workers.count)};
  // Caught from here to the exit, in the threads started below too.
  orvanta_sp::ProcessSignals signals(ioc);
  auto work = boost::asio::make_work_guard(ioc);
  std::optional<orvanta_p2p::util::WorkerPool> threads;
  try {
    // The relay's UDP queues and the TLS streams' receives tell the load watch whether a busy
    // thread falls behind.
    threads.emplace(ioc, workers.count, [] {
      const auto b = velk_udp::receive_backlog();
      const auto s = orvanta_p2p::tls::stream_receive_totals();
      return orvanta_p2p::util::WorkerPool::ReceiveTotals{b.receives, b.full, b.deep, {s.receives, s.full, s.deep}};
    });
  } catch (const std::system_error& e) {
    exit_with_error(worker_threads_failure(workers, e));
  }

  std::optional<orvanta_sp::StartupError> error =
      boost::asio::co_spawn(ioc, orvanta_sp::async_main(signals, process), boost::asio::use_future).get();

  // Tasks still running are abandoned, not destroyed: stop the runtime, then leave without
  // running destructors, so that no detached task is torn down in an arbitrary order.
  threads->release();
  work.reset();
  ioc.stop();
  threads->join();
  if (error) exit_with_error(error->text());
  flush_output();
  std::fflush(stderr);
  leave(0);
}
