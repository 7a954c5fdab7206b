#pragma once
// A flow through a TURN allocation over UDP: Allocate with the long-term credential mechanism,
// CreatePermission and ChannelBind for the echo, then ChannelData both ways. Each flow has its
// own allocation (its own client socket).
#include <expected>
#include <memory>
#include <string>

#include "relay_load/flow.hpp"
#include "relay_load/udp.hpp"

namespace relay_load {

struct TurnOptions {
  Endpoint server;
  std::string user;
  std::string password;
};

std::expected<std::unique_ptr<Flow>, std::string> open_turn_flow(const TurnOptions& options, const Endpoint& echo);

}  // namespace relay_load
