#pragma once
// What the MASQUE tests over either transport share: free UDP ports on loopback for the proxy
// pool, a UDP echo as the tunnels' target, and the super peer on an io_context (proxy sockets
// register with it) serving HTTP/2, HTTP/3 or both.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "h2_server_fixture.hpp"
#include "h2_test_peer/masque_client.hpp"
#include "udp_echo/udp_echo.hpp"

namespace masque_fixture {

using namespace h2_fixture;
using h2_test_peer::UdpAddr;

inline int udp_socket_on_loopback() { return udp_echo::loopback_udp(); }

inline sockaddr_in loopback_destination(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return sa;
}

// Ports the kernel just handed out on loopback, free again when this returns.
inline std::vector<orvanta_p2p_proto::PortRange> free_udp_ports(std::size_t n) {
  std::vector<orvanta_p2p_proto::PortRange> ranges;
  for (uint16_t p : udp_echo::free_udp_ports(n)) ranges.push_back({p, p});
  return ranges;
}

// A UDP echo on 127.0.0.1 that counts what it received. Its answers are paced a little by
// default, so that a burst coming back does not overflow a receive buffer while a loaded machine
// is slow to read.
class UdpEcho : public udp_echo::UdpEcho {
 public:
  explicit UdpEcho(std::chrono::microseconds pace = std::chrono::microseconds(300))
      : udp_echo::UdpEcho(udp_echo::Options{1 << 20, pace}) {}
  UdpAddr addr() const { return *h2_test_peer::parse_udp_addr("127.0.0.1:" + std::to_string(port())); }
};

struct MasqueOptions {
  std::size_t ports = 8;
  bool disable_masque = false;
  TransportMode mode = TransportMode::H2Only;
  std::optional<std::string> denied;
};

// The super peer with its proxy pool on free loopback ports.
class MasqueServer : public LoopbackServer {
 public:
  explicit MasqueServer(MasqueOptions o = {}) : LoopbackServer(settings(o)) {}

  std::pair<std::size_t, std::size_t> ports_used() const { return ep_->proxy_port_usage(); }
  std::size_t registered_tunnels() { return ep_->lock()->local_delivery->len(); }

  std::unique_ptr<h2_test_peer::TestPeer> connect(std::size_t peer, std::optional<uint32_t> initial_window = std::nullopt) {
    const auto& k = keys().peers.at(peer);
    h2_test_peer::PeerOptions o{k.key, k.pub};
    o.initial_window = initial_window;
    return connect_peer(port_, o);
  }

 private:
  static ServerSettings settings(const MasqueOptions& o) {
    ServerSettings s = loopback_settings();
    s.proxy_public_addresses = {common::IpAddr::v4(127, 0, 0, 1)};
    s.proxy_ports.ranges = free_udp_ports(o.ports);
    s.transport_mode = o.mode;
    s.disable_masque_tunneling = o.disable_masque;
    if (o.denied) {
      s.target_policy = std::make_shared<const masque_proto::proxy::TargetPolicy>(
          masque_proto::proxy::TargetPolicy::create(std::nullopt, *o.denied).policy);
    }
    return s;
  }
};

}  // namespace masque_fixture
