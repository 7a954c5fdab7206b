#pragma once
// What the servers among the test tools (velk-echo, h3-hello) share in their main: the command
// line, the server configuration it names, and a run until SIGINT or SIGTERM that drains.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "common/socket_addr.hpp"
#include "echo_server.hpp"

namespace velk_echo {

struct ServerArgs {
  common::SocketAddr listen;
  std::string cert, key;  // both or neither; neither: a fresh self-signed certificate
  uint64_t idle_timeout_ms = 30000;
  unsigned threads = 2;
};

// --listen ADDR [--cert FILE --key FILE] [--idle-timeout MS] [--threads N]; none (after printing
// the usage line) when they do not parse.
std::optional<ServerArgs> parse_server_args(int argc, char** argv, const char* name);
// The configuration the arguments name, with `opts`' protocols and the idle timeout of the args.
std::expected<std::shared_ptr<const velk_proto::ServerConfig>, std::string> server_config(const ServerArgs& args, EchoOptions opts);

struct StartedServer {
  common::SocketAddr local;
  std::function<boost::asio::awaitable<void>()> shutdown;
};

// Catches SIGINT and SIGTERM, then calls `start` (so that a signal that arrives early still
// drains), prints "listening on ADDR", runs the io_context on `threads` threads, and after a signal
// awaits the shutdown. Exits the process: 0 after the drain, 1 when `start` failed.
[[noreturn]] void serve_until_signal(const char* name, unsigned threads,
                                     const std::function<std::expected<StartedServer, std::string>(boost::asio::io_context&)>& start);

}  // namespace velk_echo
