#include "velk-proto/connection/paths.hpp"

#include "common/fatal.hpp"

namespace velk_proto::connection {

std::string NetworkPath::to_string() const {
  if (local_ip) return fmt::format("(local: {}, remote: {})", *local_ip, remote);
  return fmt::format("(local: <unspecified>, remote: {})", remote);
}

std::size_t NetworkPathHash::operator()(const NetworkPath& p) const noexcept {
  std::size_t h = common::SocketAddrHash{}(p.remote);
  if (p.local_ip) h ^= common::IpAddrHash{}(*p.local_ip) * 0x9e3779b97f4a7c15ull;
  return h;
}

bool constant_time_eq(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) common::fatal("constant-time compare of unequal lengths");
  // Volatile keeps the compiler from turning the loop into a comparison with an early exit.
  volatile uint8_t acc = 0;
  for (std::size_t i = 0; i < a.size(); ++i) acc = acc | uint8_t(a[i] ^ b[i]);
  return acc == 0;
}

}  // namespace velk_proto::connection
