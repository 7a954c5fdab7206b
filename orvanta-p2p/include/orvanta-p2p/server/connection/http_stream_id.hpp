#pragma once
// The id of an HTTP request stream, over either transport, as the logs of both peer drivers show
// it: HttpStreamId(1).
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace orvanta_p2p::server::connection {

struct HttpStreamId {
  uint64_t value = 0;
  auto operator<=>(const HttpStreamId&) const = default;
};

}  // namespace orvanta_p2p::server::connection

template <>
struct fmt::formatter<orvanta_p2p::server::connection::HttpStreamId> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const orvanta_p2p::server::connection::HttpStreamId& id, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "HttpStreamId({})", id.value);
  }
};
