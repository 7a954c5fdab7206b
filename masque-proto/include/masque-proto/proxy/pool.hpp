#pragma once
// The proxy endpoint pool: the UDP ports a tunnel may be given, announced on every public address
// of the proxy, and the set of ports handed out. A peer's candidate ports follow from a keyed hash
// of its key, so the same peer under the same occupancy is offered the same ports in the same order.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/socket_addr.hpp"

namespace masque_proto::proxy {

// What a tunnel is given: its port on every public address, and the address its socket binds.
struct ProxyEndpoint {
  std::vector<common::SocketAddr> public_addrs;
  common::SocketAddr bind_addr;

  uint16_t port() const { return bind_addr.port; }
  bool operator==(const ProxyEndpoint&) const = default;
};

// The candidate hash: SipHash-1-3 under the all-zero key over (u64 LE 32, the 32 key bytes, k).
uint64_t proxy_port_hash(std::span<const uint8_t, 32> peer_key, uint8_t k);

class ProxyEndpointPool {
 public:
  // `ranges` is a list of inclusive port ranges (anything with `low` and `high` members), in
  // configuration order; a range whose low exceeds its high adds nothing.
  template <typename Ranges>
  static std::shared_ptr<ProxyEndpointPool> create(const common::SocketAddr& listen, const Ranges& ranges,
                                                   std::vector<common::IpAddr> public_ips) {
    std::vector<uint16_t> ports;
    for (const auto& r : ranges) {
      for (uint32_t p = r.low; p <= r.high; ++p) ports.push_back(static_cast<uint16_t>(p));
    }
    return from_ports(listen.ip, std::move(ports), std::move(public_ips));
  }
  // The same from a list of ports in any order, repeats allowed.
  static std::shared_ptr<ProxyEndpointPool> from_ports(common::IpAddr bind_ip, std::vector<uint16_t> ports,
                                                       std::vector<common::IpAddr> public_ips);

  // A free port for this peer, now assigned; none when every port is taken.
  std::optional<ProxyEndpoint> take(std::span<const uint8_t, 32> peer_key);
  // Gives the port of a handed-out `bind_addr` back; false (and nothing changes) for any other address.
  bool release(const common::SocketAddr& bind_addr);
  // The bind address of the tunnel holding the public endpoint `target` of this proxy, if any.
  std::optional<common::SocketAddr> local_endpoint(const common::SocketAddr& target) const;
  ProxyEndpoint endpoint_for_port(uint16_t port) const;

  // The assigned set under the pool's lock.
  class Guard {
   public:
    const std::unordered_set<uint16_t>& assigned() const { return pool_.assigned_; }
    // Same step as `release` on the held lock.
    bool release_locked(const common::SocketAddr& bind_addr) { return pool_.release_locked(bind_addr); }

   private:
    friend class ProxyEndpointPool;
    explicit Guard(ProxyEndpointPool& p) : lock_(p.mu_), pool_(p) {}
    std::unique_lock<std::mutex> lock_;
    ProxyEndpointPool& pool_;
  };
  Guard lock() { return Guard(*this); }
  // (assigned ports, ports in the pool), for the status report.
  std::pair<std::size_t, std::size_t> usage() const;

  const std::vector<uint16_t>& ports() const { return ports_; }
  const std::vector<common::IpAddr>& public_ips() const { return public_ips_; }
  const common::IpAddr& bind_ip() const { return bind_ip_; }

  ProxyEndpointPool(common::IpAddr bind_ip, std::vector<uint16_t> sorted_ports, std::vector<common::IpAddr> public_ips)
      : public_ips_(std::move(public_ips)), ports_(std::move(sorted_ports)), bind_ip_(bind_ip) {}

 private:
  bool in_ports(uint16_t port) const;
  bool release_locked(const common::SocketAddr& bind_addr);

  const std::vector<common::IpAddr> public_ips_;
  const std::vector<uint16_t> ports_;  // ascending, unique, no 0
  const common::IpAddr bind_ip_;
  mutable std::mutex mu_;
  std::unordered_set<uint16_t> assigned_;  // every member is in ports_
};

}  // namespace masque_proto::proxy
