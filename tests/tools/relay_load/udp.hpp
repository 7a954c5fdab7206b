#pragma once
// Plain UDP on loopback for relay-load: addresses, sockets, and the echo that every flow's
// datagrams are sent to.
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relay_load/flow.hpp"

namespace relay_load {

struct Endpoint {
  sockaddr_storage ss{};
  socklen_t len = 0;

  // "a.b.c.d:port" or "[v6]:port".
  static std::optional<Endpoint> parse(const std::string& text);
  static std::optional<Endpoint> local_of(int fd);
  int family() const { return ss.ss_family; }
  uint16_t port() const;
  std::string to_string() const;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
};

// A non-blocking UDP socket bound to a free port on the loopback address of `family`, with
// large buffers; -1 on failure.
int loopback_udp_socket(int family);

// One UDP echo socket per flow, each served by a thread of its own until the echo is destroyed.
class UdpEcho {
 public:
  explicit UdpEcho(std::size_t sockets, int family);
  ~UdpEcho();
  UdpEcho(const UdpEcho&) = delete;
  bool ok() const { return ok_; }
  const Endpoint& endpoint(std::size_t i) const { return endpoints_[i]; }
  // Datagrams echoed so far, over all sockets.
  uint64_t echoed() const { return echoed_.load(std::memory_order_relaxed); }

 private:
  void run(int fd);
  std::vector<int> fds_;
  std::vector<Endpoint> endpoints_;
  bool ok_ = true;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> echoed_{0};
  std::vector<std::thread> threads_;
};

// Reads every datagram waiting on `fd` (after waiting at most `timeout_ms` for the first) and
// gives each to `on_datagram`. False when the socket failed.
bool drain_udp(int fd, int timeout_ms, const std::function<void(std::span<const uint8_t>)>& on_datagram);

// Straight to the echo over loopback UDP: the anchor the relays are measured against.
std::unique_ptr<Flow> open_direct_flow(const Endpoint& echo);

}  // namespace relay_load
