#pragma once
// What the MASQUE tests over either transport share: UDP ports on loopback reserved for the
// proxy pool, a UDP echo as the tunnels' target, and the super peer on an io_context (proxy
// sockets register with it) serving HTTP/2, HTTP/3 or both.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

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

// UDP ports on loopback for a proxy pool that no other program is given while they are held.
//
// The server binds a pool port when a tunnel opens and lets it go when the tunnel ends, so a
// pool port lies unbound before the first tunnel and between two tunnels. A port from the
// kernel's ephemeral range (what a bind to port 0 hands out) may then be handed to any program
// binding port 0 meanwhile, and the next tunnel is refused with 503: under parallel test runs
// that bind UDP sockets by the thousand, a pool of one port was lost that way now and then.
// These ports lie below the ephemeral range, where only a bind naming the port takes it, and
// the test programs share them out by a claim: an abstract unix socket named after the port,
// held as long as the reservation (and gone with the process).
class ReservedUdpPorts {
 public:
  explicit ReservedUdpPorts(std::size_t n) {
    const auto [low, high] = candidates();
    const uint32_t span = high - low + 1;
    const uint32_t start = std::random_device{}() % span;
    for (uint32_t i = 0; i < span && ports_.size() < n; ++i) {
      const auto port = static_cast<uint16_t>(low + (start + i) % span);
      int claim = claim_port(port);
      if (claim < 0) continue;
      if (!bindable(port)) {
        ::close(claim);
        continue;
      }
      ports_.push_back(port);
      claims_.push_back(claim);
    }
    if (ports_.size() < n) ADD_FAILURE() << "only " << ports_.size() << " of " << n << " UDP ports could be reserved";
  }
  ReservedUdpPorts(const ReservedUdpPorts&) = delete;
  ReservedUdpPorts& operator=(const ReservedUdpPorts&) = delete;
  ~ReservedUdpPorts() {
    for (int fd : claims_) ::close(fd);
  }

  bool holds(uint16_t port) const { return std::find(ports_.begin(), ports_.end(), port) != ports_.end(); }
  std::vector<orvanta_p2p_proto::PortRange> ranges() const {
    std::vector<orvanta_p2p_proto::PortRange> out;
    for (uint16_t p : ports_) out.push_back({p, p});
    return out;
  }

 private:
  // From 10000 up to the start of the ephemeral range (32768 when the system does not say).
  static std::pair<uint32_t, uint32_t> candidates() {
    uint32_t ephemeral_low = 32768;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    if (uint32_t v = 0; range >> v && v > 11000) ephemeral_low = v;
    return {10000, ephemeral_low - 1};
  }

  // The claim on `port` among the test programs, or -1 when another one holds it.
  static int claim_port(uint16_t port) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Abstract: the name starts with a NUL and is not a file.
    const int len = std::snprintf(sa.sun_path + 1, sizeof sa.sun_path - 1, "orvanta-test-udp-port-%u", unsigned{port});
    const auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<std::size_t>(len));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), addr_len) < 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Nothing on the machine holds the port on loopback now.
  static bool bindable(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const sockaddr_in sa = loopback_destination(port);
    const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
  }

  std::vector<uint16_t> ports_;
  std::vector<int> claims_;
};

// Holds the pool's reservation; a base of the server so that it is made before the server's
// settings and outlives the server.
struct ProxyPortReservation {
  explicit ProxyPortReservation(std::size_t n) : proxy_ports(n) {}
  ReservedUdpPorts proxy_ports;
};

// A UDP echo on 127.0.0.1 that counts what it received (and keeps it, with `keep`, for an
// ArrivalTally). Its answers are paced a little by default, so that a burst coming back does not
// overflow a receive buffer while a loaded machine is slow to read.
class UdpEcho : public udp_echo::UdpEcho {
 public:
  explicit UdpEcho(std::chrono::microseconds pace = std::chrono::microseconds(300), bool keep = false)
      : udp_echo::UdpEcho(udp_echo::Options{1 << 20, pace, keep}) {}
  UdpAddr addr() const { return *h2_test_peer::parse_udp_addr("127.0.0.1:" + std::to_string(port())); }
};

struct MasqueOptions {
  std::size_t ports = 8;
  bool disable_masque = false;
  TransportMode mode = TransportMode::H2Only;
  // The echo and the proxy ports live on loopback, which the proxy reaches only through an allow
  // rule written for it.
  std::optional<std::string> allowed = "127.0.0.1";
  std::optional<std::string> denied;
  common::PeerProbeTimes probes;
  std::optional<ServerBudgets> budgets;  // none: at their usual sizes
};

// The super peer with its proxy pool on loopback ports reserved for it.
class MasqueServer : private ProxyPortReservation, public LoopbackServer {
 public:
  explicit MasqueServer(MasqueOptions o = {})
      : ProxyPortReservation(o.ports), LoopbackServer(settings(o, proxy_ports), {}, o.budgets) {}

  std::pair<std::size_t, std::size_t> ports_used() const { return ep_->proxy_port_usage(); }
  // Whether the server's proxy sockets may send from `port`.
  bool is_proxy_port(uint16_t port) const { return proxy_ports.holds(port); }
  std::size_t registered_tunnels() { return ep_->lock()->local_delivery->len(); }

  std::unique_ptr<h2_test_peer::TestPeer> connect(std::size_t peer, std::optional<uint32_t> initial_window = std::nullopt) {
    const auto& k = keys().peers.at(peer);
    h2_test_peer::PeerOptions o{k.key, k.pub};
    o.initial_window = initial_window;
    return connect_peer(port_, o);
  }

 private:
  static ServerSettings settings(const MasqueOptions& o, const ReservedUdpPorts& ports) {
    ServerSettings s = loopback_settings();
    s.proxy_public_addresses = {common::IpAddr::v4(127, 0, 0, 1)};
    s.proxy_ports.ranges = ports.ranges();
    s.transport_mode = o.mode;
    s.disable_masque_tunneling = o.disable_masque;
    s.peer_probes = o.probes;
    if (o.allowed || o.denied) {
      s.target_policy = std::make_shared<const masque_proto::proxy::TargetPolicy>(
          masque_proto::proxy::TargetPolicy::create(o.allowed, o.denied).policy);
    }
    return s;
  }
};

// What reached an echo (kept with `keep`) of payloads that carry their numbers, counted by
// number, each once: a count that could exceed what was sent could hide a loss. Whatever comes
// from the server's proxy ports must be such a payload, not seen before; what comes from elsewhere
// reached the port by chance (the kernel hands out a port that another program held a moment
// before, and what was sent to that one still arrives) and is only counted apart.
class ArrivalTally {
 public:
  using NumberOf = std::function<std::optional<uint64_t>(std::span<const uint8_t>)>;
  ArrivalTally(const MasqueServer& server, NumberOf number_of) : server_(server), number_of_(std::move(number_of)) {}

  // Takes in what the echo kept since the last call.
  void take(UdpEcho& echo) {
    for (const auto& a : echo.take_arrivals()) {
      if (!server_.is_proxy_port(a.from_port)) {
        ++strays_;
        continue;
      }
      const auto n = number_of_(a.payload);
      if (!n) ++unexpected_;
      else if (!numbers_.insert(*n).second) repeated_.push_back(*n);
    }
  }
  // The numbers that arrived, and of them those in [first, first + count).
  std::size_t count() const { return numbers_.size(); }
  std::size_t count(uint64_t first, uint64_t count) const {
    return static_cast<std::size_t>(std::distance(numbers_.lower_bound(first), numbers_.lower_bound(first + count)));
  }
  // What no relay may make: a payload that arrived twice, or something that was never sent.
  bool clean() const { return repeated_.empty() && unexpected_ == 0; }
  std::string describe() const {
    std::string s = fmt::format("{} numbers arrived, {} again, {} not sent, {} from other senders", numbers_.size(),
                                repeated_.size(), unexpected_, strays_);
    if (!repeated_.empty()) s += fmt::format(" (again: {})", fmt::join(repeated_, ", "));
    return s;
  }

 private:
  const MasqueServer& server_;
  NumberOf number_of_;
  std::set<uint64_t> numbers_;
  std::vector<uint64_t> repeated_;
  std::size_t unexpected_ = 0, strays_ = 0;
};

}  // namespace masque_fixture
