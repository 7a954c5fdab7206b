#pragma once
// The public addresses a MASQUE tunnel's proxy port is advertised at: configured, or worked out
// once at start-up from the listen address and the host's interfaces.
#include <expected>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/error_chain.hpp"
#include "common/socket_addr.hpp"

namespace orvanta_sp {

struct ProxyPublicAddresses {
  std::vector<common::IpAddr> addresses;  // never empty
  bool auto_detected = false;             // false: the configured list, unchanged
};

// One address of one network interface. The name keeps the system's bytes: only its ASCII
// prefix is ever looked at.
struct InterfaceAddress {
  std::string name;
  common::IpAddr ip;
};

// The interface enumeration, as a value: the accepted addresses, or the errno of getifaddrs.
using AddressDetector = std::function<std::expected<std::vector<common::IpAddr>, int>()>;

// An empty `configured` list counts as none. Errors:
//   "failed to enumerate local interfaces for listen address {listen}" (cause: the system error)
//   "failed to auto-detect proxy public addresses for listen address {listen ip}; set
//    ORVANTA_SP_PROXY_PUBLIC_ADDRESSES explicitly"
std::expected<ProxyPublicAddresses, common::ChainError> resolve_proxy_public_addresses(
    std::span<const common::IpAddr> configured, const common::SocketAddr& listen);
// The same with the interface enumeration supplied by the caller.
std::expected<ProxyPublicAddresses, common::ChainError> resolve_proxy_public_addresses(
    std::span<const common::IpAddr> configured, const common::SocketAddr& listen, const AddressDetector& detect);

// What is advertised for a listen address, given the detected addresses: the listen IP alone
// when it is specific; else the detected ones (IPv4 only for 0.0.0.0), sorted and unique.
std::expected<ProxyPublicAddresses, common::ChainError> select_proxy_addresses(
    const common::SocketAddr& listen, std::span<const common::IpAddr> detected);

// The temporary set, then the interfaces, then the filter: accepted addresses, sorted, unique.
std::expected<std::vector<common::IpAddr>, int> detect_public_addresses();
// getifaddrs: every IPv4 and IPv6 address in system order, without IPv6 link-local ones (fe80::/10).
std::expected<std::vector<InterfaceAddress>, int> list_interfaces();
// Drops loopback, tunnel/container/overlay interfaces, unroutable and temporary addresses.
std::vector<common::IpAddr> filter_interface_addresses(std::span<const InterfaceAddress> interfaces,
                                                       const std::set<common::IpAddr>& temporary);
bool is_advertisable_ipv4(const common::IpAddr& ip);

}  // namespace orvanta_sp
