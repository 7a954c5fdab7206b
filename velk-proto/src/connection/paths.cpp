/*
 * Formats and hashes a network path, whose local IP may be unknown.
 */
#include "velk-proto/connection/paths.hpp"


namespace velk_proto::connection {

std::string NetworkPath::to_string() const {
  if (local_ip) return fmt::format("(local: {}, remote: {})", *local_ip, remote);
  return fmt::format("(local: <unspecified>, remote: {})", remote);
}

std::size_t NetworkPathHash::operator()(const NetworkPath& p) const noexcept {
  std::size_t h = common::SocketAddrHash{}(p.remote);
  // The odd multiplier keeps equal remote and local hashes from cancelling to zero under XOR;
  // without a local IP the remote's hash stands alone.
  if (p.local_ip) h ^= common::IpAddrHash{}(*p.local_ip) * 0x9e3779b97f4a7c15ull;
  return h;
}

}  // namespace velk_proto::connection
