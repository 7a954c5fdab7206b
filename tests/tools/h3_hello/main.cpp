// h3-hello: a small HTTP/3 server over velk for interop tests and manual checks.
//   h3-hello --listen '[::1]:4434' [--cert FILE --key FILE] [--idle-timeout MS] [--threads N]
// Every request gets 404, except CONNECT, which gets 200 and an echo of its HTTP datagrams.
// SIGTERM or SIGINT closes the endpoint, waits until no connection is live and exits with 0.
#include <cstdio>

#include "hello_server.hpp"
#include "server_main.hpp"

int main(int argc, char** argv) {
  auto args = velk_echo::parse_server_args(argc, argv, "h3-hello");
  if (!args) return 2;
  velk_echo::EchoOptions opts;
  opts.alpn = {"h3"};
  auto config = velk_echo::server_config(*args, opts);
  if (!config) {
    std::fprintf(stderr, "h3-hello: %s\n", config.error().c_str());
    return 1;
  }
  velk_echo::serve_until_signal("h3-hello", args->threads,
                                [&](boost::asio::io_context& io) -> std::expected<velk_echo::StartedServer, std::string> {
                                  auto server = h3_hello::HelloServer::start(io, args->listen, *config);
                                  if (!server) return std::unexpected(server.error());
                                  std::shared_ptr<h3_hello::HelloServer> s = std::move(*server);
                                  return velk_echo::StartedServer{s->local_addr(), [s] { return s->shutdown(); }};
                                });
}
