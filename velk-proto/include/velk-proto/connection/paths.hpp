#pragma once
// Where a path leads, the peer's announced path status, and the constant-time comparison used
// for reset tokens. Light enough for the endpoint to include.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/socket_addr.hpp"

namespace velk_proto::connection {

struct NetworkPath {
  common::SocketAddr remote;
  std::optional<common::IpAddr> local_ip;  // absent when the socket layer does not report it

  bool operator==(const NetworkPath&) const = default;

  // The same remote, and the same local IP unless this one's local IP is unknown.
  bool is_probably_same_path(const NetworkPath& current) const {
    return remote == current.remote && (!local_ip || local_ip == current.local_ip);
  }

  // "(local: 10.0.0.1, remote: 192.0.2.1:4433)"; "<unspecified>" without a local IP.
  std::string to_string() const;
};

struct NetworkPathHash {
  std::size_t operator()(const NetworkPath& p) const noexcept;
};

enum class PathStatus : uint8_t { Available = 0, Backup = 1 };

constexpr std::string_view to_string(PathStatus s) { return s == PathStatus::Available ? "Available" : "Backup"; }

}  // namespace velk_proto::connection

template <>
struct fmt::formatter<velk_proto::connection::NetworkPath> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const velk_proto::connection::NetworkPath& p, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(p.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<velk_proto::connection::PathStatus> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(velk_proto::connection::PathStatus s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(velk_proto::connection::to_string(s), ctx);
  }
};
