// velk-echo: a QUIC echo server over velk, for tests and manual checks.
//   velk-echo --listen '[::1]:4433' [--cert FILE --key FILE] [--idle-timeout MS] [--threads N]
// SIGTERM or SIGINT closes the endpoint (code 0, empty reason), waits until no connection is live
// and exits with status 0.
#include <cstdio>

#include "echo_server.hpp"
#include "server_main.hpp"

int main(int argc, char** argv) {
  auto args = velk_echo::parse_server_args(argc, argv, "velk-echo");
  if (!args) return 2;
  velk_echo::EchoOptions opts;
  auto config = velk_echo::server_config(*args, opts);
  if (!config) {
    std::fprintf(stderr, "velk-echo: %s\n", config.error().c_str());
    return 1;
  }
  velk_echo::serve_until_signal("velk-echo", args->threads,
                                [&](boost::asio::io_context& io) -> std::expected<velk_echo::StartedServer, std::string> {
                                  auto server = velk_echo::EchoServer::start(io, args->listen, *config, opts);
                                  if (!server) return std::unexpected(server.error());
                                  std::shared_ptr<velk_echo::EchoServer> s = std::move(*server);
                                  return velk_echo::StartedServer{s->local_addr(), [s] { return s->shutdown(); }};
                                });
}
