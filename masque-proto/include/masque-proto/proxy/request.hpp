#pragma once
// CONNECT-UDP bind requests: which requests the proxy serves, why it refuses the others, and the
// head of the response to an accepted one. Only the bind form is served: an extended CONNECT
// with protocol "connect-udp" on "/.well-known/masque/udp/*/*/" with "connect-udp-bind" and
// "capsule-protocol" both the structured-field boolean true.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "common/header_map.hpp"
#include "common/socket_addr.hpp"

namespace masque_proto::proxy {

inline constexpr std::string_view MASQUE_UDP_PATH_PREFIX = "/.well-known/masque/udp/";
inline constexpr std::string_view CONNECT_UDP_PROTOCOL = "connect-udp";

// Why a CONNECT-UDP request is not served; the value is the status it is answered with.
enum class TunnelRefusal : uint16_t {
  NotFound = 404,
  BadRequest = 400,
  NotImplemented = 501,
  Unavailable = 503,
};
constexpr uint16_t status(TunnelRefusal r) { return static_cast<uint16_t>(r); }
std::string_view debug_name(TunnelRefusal r);  // "NotFound", "BadRequest", ...

enum class MasquePathMatch : uint8_t { BothWildcards, OneWildcard, NoMatch };

// What the rules read of a request. `uri` is the request target; a query is ignored.
struct BindRequestHead {
  std::string_view method;
  std::string_view uri;
  const common::HeaderMap& headers;
};

// True when the request's extended-CONNECT protocol is absent or not exactly "connect-udp": the
// flag the drivers hand to the classification.
constexpr bool protocol_mismatch(std::optional<std::string_view> protocol) {
  return !protocol || *protocol != CONNECT_UDP_PROTOCOL;
}

// The path part of a request target: without the query, "/" when empty.
std::string_view request_path(std::string_view uri);

MasquePathMatch classify_masque_path(std::string_view path);
// True when the first value of `name` is the structured-field boolean true, parameters allowed.
bool header_is_sf_true(const common::HeaderMap& headers, std::string_view name);
// Accepted, or NotFound / BadRequest.
std::expected<void, TunnelRefusal> classify_bind_request(const BindRequestHead& head, bool protocol_mismatch);

// The head of the response to an accepted bind request.
struct BindResponse {
  uint16_t status = 200;
  common::HeaderMap headers;
  bool operator==(const BindResponse&) const = default;
};

// 200 with "connect-udp-bind: ?1", "capsule-protocol: ?1" and one "proxy-public-address" per
// address, in order: the socket address text, enclosed in double quotes (a structured-field
// string) when `structured_fields` is set, bare otherwise.
BindResponse bind_response_headers(std::vector<common::SocketAddr> public_addrs, bool structured_fields);

// Which address form a connection gets from the configured format (any enum with Auto, Legacy
// and StructuredFields): forced either way, or by default the legacy form for legacy clients.
template <typename Format>
constexpr bool structured_address_form(Format configured, bool legacy_client) {
  if (configured == Format::StructuredFields) return true;
  if (configured == Format::Legacy) return false;
  return !legacy_client;
}

}  // namespace masque_proto::proxy
