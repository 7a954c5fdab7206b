/*
 * Hands out ports from a fixed list, one holder at a time, and takes them back. take derives its
 * candidates from the peer's key, so a peer tends to get the same port again while it is free. The
 * set of assigned ports is the shared state, and mu_ guards it in take, release, local_endpoint
 * and usage.
 */
#include "masque-proto/proxy/pool.hpp"

#include <algorithm>
#include <cstring>

#include "common/hash.hpp"
#include "common/log.hpp"

namespace masque_proto::proxy {

namespace {
constexpr std::string_view kPoolTarget = "masque_proto::proxy::pool";
// Candidates use k from 0 to 9; k = 10 then picks where the linear scan starts.
constexpr uint8_t kHashedCandidates = 10;
}  // namespace

// Hashes 41 bytes: the key length as 8 little-endian bytes (20 hex, then seven zeros), the 32-byte
// key and k. Changing this layout would move peers to other ports.
uint64_t proxy_port_hash(std::span<const uint8_t, 32> peer_key, uint8_t k) {
  uint8_t msg[41];
  const uint64_t len = 32;
  for (int i = 0; i < 8; ++i) msg[i] = uint8_t(len >> (8 * i));
  std::memcpy(msg + 8, peer_key.data(), 32);
  msg[40] = k;
  return common::siphash13(common::SipKey{0, 0}, msg, sizeof msg);
}

std::shared_ptr<ProxyEndpointPool> ProxyEndpointPool::from_ports(common::IpAddr bind_ip, std::vector<uint16_t> ports,
                                                                 std::vector<common::IpAddr> public_ips) {
  // Sorting serves three steps: unique needs equal ports side by side, port 0 can only be at the
  // front, and in_ports does a binary search.
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  if (!ports.empty() && ports.front() == 0) {
    ORV_WARN(kPoolTarget, "ignoring port 0 in the proxy port range: a proxy cannot hand out a port the kernel picks");
    ports.erase(ports.begin());
  }
  return std::make_shared<ProxyEndpointPool>(bind_ip, std::move(ports), std::move(public_ips));
}

bool ProxyEndpointPool::in_ports(uint16_t port) const { return std::binary_search(ports_.begin(), ports_.end(), port); }

ProxyEndpoint ProxyEndpointPool::endpoint_for_port(uint16_t port) const {
  ProxyEndpoint e;
  e.public_addrs.reserve(public_ips_.size());
  for (const auto& ip : public_ips_) e.public_addrs.emplace_back(ip, port);
  e.bind_addr = common::SocketAddr(bind_ip_, port);
  return e;
}

std::optional<ProxyEndpoint> ProxyEndpointPool::take(std::span<const uint8_t, 32> peer_key) {
  std::optional<uint16_t> chosen;
  {
    std::lock_guard lock(mu_);
    const std::size_t n = ports_.size();
    // Leaves early when the pool is full, and keeps n = 0 away from the modulo below.
    if (n == 0 || assigned_.size() >= n) return std::nullopt;
    for (uint8_t k = 0; k < kHashedCandidates && !chosen; ++k) {
      uint16_t p = ports_[proxy_port_hash(peer_key, k) % n];
      if (!assigned_.contains(p)) chosen = p;
    }
    if (!chosen) {
      // The scan wraps round: with n = 5 and start 3 it tries indexes 3, 4, 0, 1, 2, so it finds a
      // free port if there is one.
      const std::size_t start = proxy_port_hash(peer_key, kHashedCandidates) % n;
      for (std::size_t i = 0; i < n && !chosen; ++i) {
        uint16_t p = ports_[(start + i) % n];
        if (!assigned_.contains(p)) chosen = p;
      }
    }
    if (!chosen) return std::nullopt;
    // Inserted under the same lock as the search, or two callers could choose the same port.
    assigned_.insert(*chosen);
  }
  return endpoint_for_port(*chosen);
}

// The caller must hold mu_.
bool ProxyEndpointPool::release_locked(const common::SocketAddr& bind_addr) {
  // Exact family and bytes: a mapped form of an IPv4 bind address is a different address.
  if (bind_addr.ip != bind_ip_) return false;
  if (!in_ports(bind_addr.port)) return false;
  // False for a port that is not assigned, so a second release of the same address changes
  // nothing.
  return assigned_.erase(bind_addr.port) > 0;
}

bool ProxyEndpointPool::release(const common::SocketAddr& bind_addr) {
  std::lock_guard lock(mu_);
  return release_locked(bind_addr);
}

std::optional<common::SocketAddr> ProxyEndpointPool::local_endpoint(const common::SocketAddr& target) const {
  // Both sides are compared in canonical form, so an IPv4-mapped spelling of a public address
  // matches too.
  const common::IpAddr ip = target.ip.to_canonical();
  bool ours = false;
  for (const auto& pub : public_ips_) {
    if (pub.to_canonical() == ip) {
      ours = true;
      break;
    }
  }
  if (!ours || !in_ports(target.port)) return std::nullopt;
  std::lock_guard lock(mu_);
  if (!assigned_.contains(target.port)) return std::nullopt;
  return common::SocketAddr(bind_ip_, target.port);
}

std::pair<std::size_t, std::size_t> ProxyEndpointPool::usage() const {
  std::lock_guard lock(mu_);
  return {assigned_.size(), ports_.size()};
}

}  // namespace masque_proto::proxy
