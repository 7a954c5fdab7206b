#pragma once
// The three packet-number spaces of a connection.
#include <cstdint>
#include <string_view>

namespace velk_proto::connection {

enum class SpaceId : uint8_t { Initial = 0, Handshake = 1, Data = 2 };

constexpr std::string_view debug_name(SpaceId s) {
  switch (s) {
    case SpaceId::Initial: return "Initial";
    case SpaceId::Handshake: return "Handshake";
    case SpaceId::Data: return "Data";
  }
  return "?";
}

}  // namespace velk_proto::connection
