// h3-hello: a small HTTP/3 server over velk for interop tests and manual checks.
//   h3-hello --listen '[::1]:4434' [--cert FILE --key FILE] [--idle-timeout MS] [--threads N]
// Every request gets 404, except CONNECT, which gets 200 and an echo of its HTTP datagrams.
// SIGTERM or SIGINT closes the endpoint, waits until no connection is live and exits with 0.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "echo_server.hpp"
#include "hello_server.hpp"

namespace asio = boost::asio;

namespace {
void usage() {
  std::fputs("usage: h3-hello --listen ADDR [--cert FILE --key FILE] [--idle-timeout MS] [--threads N]\n", stderr);
}
}  // namespace

int main(int argc, char** argv) {
  std::string listen, cert, key;
  velk_echo::EchoOptions opts;
  opts.alpn = {"h3"};
  unsigned threads = 2;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) {
      usage();
      return 2;
    }
    std::string v = argv[++i];
    if (a == "--listen") listen = v;
    else if (a == "--cert") cert = v;
    else if (a == "--key") key = v;
    else if (a == "--idle-timeout") opts.idle_timeout_ms = std::stoull(v);
    else if (a == "--threads") threads = unsigned(std::stoul(v));
    else {
      usage();
      return 2;
    }
  }
  auto addr = common::SocketAddr::parse(listen);
  if (!addr || cert.empty() != key.empty()) {
    usage();
    return 2;
  }
  const char* filter = std::getenv("ORVANTA_SP_LOG");
  common::log::init(*common::log::Filter::parse(filter && *filter ? filter : "warn"), false);

  auto config = cert.empty() ? std::expected<std::shared_ptr<const velk_proto::ServerConfig>, std::string>(
                                   velk_echo::server_config_self_signed(opts))
                             : velk_echo::server_config_from_files(cert, key, opts);
  if (!config) {
    std::fprintf(stderr, "h3-hello: %s\n", config.error().c_str());
    return 1;
  }
  asio::io_context io;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  auto server = h3_hello::HelloServer::start(io, *addr, *config);
  if (!server) {
    std::fprintf(stderr, "h3-hello: %s\n", server.error().c_str());
    return 1;
  }
  std::printf("listening on %s\n", (*server)->local_addr().to_string().c_str());
  std::fflush(stdout);

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await signals.async_wait(asio::use_awaitable);
        co_await (*server)->shutdown();
        io.stop();
      },
      asio::detached);
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  io.stop();
  for (auto& t : pool) t.join();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}
