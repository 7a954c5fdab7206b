/*
 * Carries a test server from its command line to its exit. The parsed arguments choose between
 * certificate files and a self-signed certificate, and the run loop then drives whatever server
 * the caller's function starts. A signal leads to the server's own shutdown, after which the
 * io_context is stopped, the threads are joined and the process exits.
 */
#include "server_main.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <thread>
#include <vector>

#include "common/log.hpp"

namespace velk_echo {

namespace asio = boost::asio;

namespace {
void usage(const char* name) {
  std::fprintf(stderr, "usage: %s --listen ADDR [--cert FILE --key FILE] [--idle-timeout MS] [--threads N]\n", name);
}
// True only when the whole text is a number: "30s" stops early, and "" and "-1" are refused.
bool number(const std::string& s, uint64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}
}  // namespace

std::optional<ServerArgs> parse_server_args(int argc, char** argv, const char* name) {
  ServerArgs args;
  std::string listen;
  uint64_t threads = args.threads;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Every option takes a value, so a last word standing alone is an error.
    if (i + 1 >= argc) {
      usage(name);
      return std::nullopt;
    }
    std::string v = argv[++i];
    bool ok = true;
    if (a == "--listen") listen = v;
    else if (a == "--cert") args.cert = v;
    else if (a == "--key") args.key = v;
    else if (a == "--idle-timeout") ok = number(v, args.idle_timeout_ms);
    else if (a == "--threads") ok = number(v, threads) && threads > 0 && threads <= 256;
    else ok = false;
    if (!ok) {
      usage(name);
      return std::nullopt;
    }
  }
  auto addr = common::SocketAddr::parse(listen);
  // A certificate without a key, or a key without a certificate, is refused.
  if (!addr || args.cert.empty() != args.key.empty()) {
    usage(name);
    return std::nullopt;
  }
  args.listen = *addr;
  // The cast loses nothing, as the value is at most 256.
  args.threads = unsigned(threads);
  return args;
}

std::expected<std::shared_ptr<const velk_proto::ServerConfig>, std::string> server_config(const ServerArgs& args, EchoOptions opts) {
  opts.idle_timeout_ms = args.idle_timeout_ms;
  if (args.cert.empty()) return server_config_self_signed(opts);
  return server_config_from_files(args.cert, args.key, opts);
}

void serve_until_signal(const char* name, unsigned threads,
                        const std::function<std::expected<StartedServer, std::string>(asio::io_context&)>& start) {
  const char* filter = std::getenv("ORVANTA_SP_LOG");
  common::log::init(*common::log::Filter::parse(filter && *filter ? filter : "warn"), false);
  asio::io_context io;
  // Before anything is announced: a signal that arrives early still drains.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  auto server = start(io);
  if (!server) {
    std::fprintf(stderr, "%s: %s\n", name, server.error().c_str());
    std::fflush(stderr);
    // _exit does not flush stdio, hence the flush before it.
    _exit(1);
  }
  std::printf("listening on %s\n", server->local.to_string().c_str());
  // Without the flush, a program reading this through a pipe could wait for the line indefinitely.
  std::fflush(stdout);
  // Capturing locals by reference works because this function does not return; it leaves through
  // _exit.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await signals.async_wait(asio::use_awaitable);
        co_await server->shutdown();
        io.stop();
      },
      asio::detached);
  std::vector<std::thread> pool;
  // Starts at 1 because the calling thread runs the context too: 2 threads means one extra.
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  io.stop();
  for (auto& t : pool) t.join();
  std::fflush(stdout);
  std::fflush(stderr);
  // Detached tasks are not destroyed in an arbitrary order on the way out.
  _exit(0);
}

}  // namespace velk_echo
