/*
 * Chooses the IP addresses that peers are told to use. A configured list wins outright; otherwise
 * the host's interfaces are read and filtered, and the listen address then decides: a specific IP
 * stands alone, an unspecified one takes the detected addresses of the families it covers.
 * Interface errors travel as a plain errno value until `resolve_proxy_public_addresses` words them
 * for the operator. The functions share no state, and the detector is a parameter, so the choice
 * can run on addresses from another source.
 */
#include "orvanta-p2p/proxy_addresses.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "common/io_error.hpp"
#include "orvanta-p2p/util/temporary_ipv6.hpp"

namespace orvanta_sp {

namespace {

// Interfaces of VPNs, overlays, containers and our own tunnels: their addresses are not
// reachable from the peers' side.
constexpr std::array<std::string_view, 7> kExcludedInterfacePrefixes = {"tun", "utun", "zt", "feth",
                                                                        "docker", "br-", "orvanta"};

bool in_v4(const common::IpAddr& ip, uint8_t a, uint8_t b, uint8_t c, uint8_t d, unsigned prefix) {
  uint32_t net = uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | d;
  uint32_t mask = prefix == 0 ? 0 : ~uint32_t(0) << (32 - prefix);
  return (ip.v4_u32() & mask) == (net & mask);
}

// Compares the first `prefix` bits (a multiple of 4 is enough here) with the given network bytes.
bool in_v6(const common::IpAddr& ip, std::array<uint8_t, 4> net, unsigned prefix) {
  for (unsigned bit = 0; bit < prefix; bit += 8) {
    // The last step may cover less than a byte: prefix 7 gives 7 bits and mask 0xfe, so 0xfd
    // matches 0xfc. `net` holds four bytes, so the prefix must not exceed 32.
    unsigned bits = std::min(8u, prefix - bit);
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - bits));
    if ((ip.bytes[bit / 8] & mask) != (net[bit / 8] & mask)) return false;
  }
  return true;
}

// Stricter than the IPv4 rule: private IPv4 ranges are advertised, while their IPv6 counterpart,
// unique local, is refused.
bool rejected_ipv6(const common::IpAddr& ip, const std::set<common::IpAddr>& temporary) {
  if (ip.is_unspecified() || ip.is_loopback()) return true;
  if (in_v6(ip, {0xff, 0, 0, 0}, 8)) return true;        // multicast
  if (in_v6(ip, {0xfc, 0, 0, 0}, 7)) return true;        // unique local
  if (ip.is_link_local()) return true;
  if (in_v6(ip, {0x20, 0x01, 0x0d, 0xb8}, 32)) return true;  // documentation
  // Temporary addresses are replaced after a while, so a peer that was given one would lose its
  // way to this host.
  return temporary.contains(ip);
}

}  // namespace

bool is_advertisable_ipv4(const common::IpAddr& ip) {
  // Private ranges first: a super peer inside a private network serves peers of that network.
  if (in_v4(ip, 10, 0, 0, 0, 8) || in_v4(ip, 172, 16, 0, 0, 12) || in_v4(ip, 192, 168, 0, 0, 16)) return true;
  // In order: "this network", loopback, link-local, protocol assignments and the three
  // documentation ranges; a first byte from 224 up is multicast, reserved or broadcast.
  if (in_v4(ip, 0, 0, 0, 0, 8) || in_v4(ip, 127, 0, 0, 0, 8) || in_v4(ip, 169, 254, 0, 0, 16) ||
      in_v4(ip, 192, 0, 0, 0, 24) || in_v4(ip, 192, 0, 2, 0, 24) || in_v4(ip, 198, 51, 100, 0, 24) ||
      in_v4(ip, 203, 0, 113, 0, 24) || ip.bytes[0] >= 224)
    return false;
  return true;
}

std::vector<common::IpAddr> filter_interface_addresses(std::span<const InterfaceAddress> interfaces,
                                                       const std::set<common::IpAddr>& temporary) {
  std::vector<common::IpAddr> out;
  for (const auto& ifa : interfaces) {
    const auto& ip = ifa.ip;
    if (ip.is_v4() ? ip.bytes[0] == 127 : ip.is_loopback()) continue;
    // Matches the start of the name: "docker0" and "br-1a2b" are skipped, while "br0" stays
    // because the prefix includes the dash.
    if (std::ranges::any_of(kExcludedInterfacePrefixes,
                            [&](std::string_view p) { return std::string_view(ifa.name).starts_with(p); }))
      continue;
    if (ip.is_v4() ? !is_advertisable_ipv4(ip) : rejected_ipv6(ip, temporary)) continue;
    out.push_back(ip);
  }
  // `std::unique` removes only neighbours, so the sort must come first. An address present on two
  // interfaces is then listed once, whatever order the system reports.
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::expected<std::vector<InterfaceAddress>, int> list_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(errno);
  std::vector<InterfaceAddress> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface without an address has a null pointer here and must be skipped before the
    // family is read.
    if (it->ifa_addr == nullptr) continue;
    common::IpAddr ip;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      std::array<uint8_t, 4> o{};
      // The bytes are copied in network order, so `bytes[0]` is the first octet, as the range
      // checks expect.
      std::memcpy(o.data(), &sin->sin_addr, 4);
      ip = common::IpAddr::v4(o);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      std::array<uint8_t, 16> o{};
      std::memcpy(o.data(), &sin6->sin6_addr, 16);
      ip = common::IpAddr::v6(o);
      if (ip.is_link_local()) continue;  // needs a scope, useless to peers
    } else {
      continue;
    }
    // One entry per address, so an interface with several appears several times. Name and address
    // are copied because the list is freed below.
    out.push_back({it->ifa_name ? std::string(it->ifa_name) : std::string(), ip});
  }
  ::freeifaddrs(list);
  return out;
}

std::expected<std::vector<common::IpAddr>, int> detect_public_addresses() {
  auto temporary = orvanta_p2p::util::temporary_ipv6_addresses();
  auto interfaces = list_interfaces();
  if (!interfaces) return std::unexpected(interfaces.error());
  return filter_interface_addresses(*interfaces, temporary);
}

std::expected<ProxyPublicAddresses, common::ChainError> select_proxy_addresses(
    const common::SocketAddr& listen, std::span<const common::IpAddr> detected) {
  if (!listen.ip.is_unspecified()) return ProxyPublicAddresses{{listen.ip}, true};
  std::vector<common::IpAddr> list;
  for (const auto& ip : detected)
    if (listen.ip.is_v6() || ip.is_v4()) list.push_back(ip);
  std::ranges::sort(list);  // IPv4 before IPv6, each numerically
  list.erase(std::unique(list.begin(), list.end()), list.end());
  if (list.empty())
    // Named by the variable the operator sets: the program reads no command-line flags.
    return std::unexpected(common::ChainError(fmt::format(
        "failed to auto-detect proxy public addresses for listen address {}; set ORVANTA_SP_PROXY_PUBLIC_ADDRESSES "
        "explicitly",
        listen.ip)));
  return ProxyPublicAddresses{std::move(list), true};
}

std::expected<ProxyPublicAddresses, common::ChainError> resolve_proxy_public_addresses(
    std::span<const common::IpAddr> configured, const common::SocketAddr& listen, const AddressDetector& detect) {
  // The operator's list is used in its given order, neither filtered nor stripped of duplicates,
  // and the detector is not called, so an interface failure cannot stop such a start.
  if (!configured.empty()) return ProxyPublicAddresses{{configured.begin(), configured.end()}, false};
  // The interfaces are read even for a specific listen IP, so that a host whose enumeration
  // fails does not start half-configured.
  auto detected = detect();
  if (!detected)
    return std::unexpected(
        common::ChainError(fmt::format("failed to enumerate local interfaces for listen address {}", listen),
                           {common::IoError::from_errno(detected.error()).display()}));
  return select_proxy_addresses(listen, *detected);
}

std::expected<ProxyPublicAddresses, common::ChainError> resolve_proxy_public_addresses(
    std::span<const common::IpAddr> configured, const common::SocketAddr& listen) {
  // Supplies the real interface scan as the detector.
  return resolve_proxy_public_addresses(configured, listen, [] { return detect_public_addresses(); });
}

}  // namespace orvanta_sp
