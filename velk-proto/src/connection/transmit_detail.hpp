#pragma once
// Helpers shared by the transmit-side sources.
#include "velk-proto/connection/connection.hpp"
#include "velk-proto/connection/packet_builder.hpp"

namespace velk_proto::connection::detail {

// Whether two network paths are the same: equal remotes, and equal local IPs when `a` names one.
inline bool same_network_path(const NetworkPath& a, const NetworkPath& current) {
  return a.is_probably_same_path(current);
}

}  // namespace velk_proto::connection::detail
