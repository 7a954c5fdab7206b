#pragma once
// A UDP socket bound to a free loopback port: a real peer for relayed datagrams, or a port held
// so that binding it again fails; and the target policy that lets tunnels reach such peers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "masque-proto/proxy/target_policy.hpp"

struct LoopbackUdp {
  int fd;
  uint16_t port;
};

// The target policy of tunnels whose targets are peers on 127.0.0.1: the proxy reaches loopback
// only through an allow rule written for it.
inline std::shared_ptr<const masque_proto::proxy::TargetPolicy> loopback_allowed() {
  return std::make_shared<const masque_proto::proxy::TargetPolicy>(
      masque_proto::proxy::TargetPolicy::create("127.0.0.1", std::nullopt).policy);
}

inline LoopbackUdp bind_loopback_udp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return {fd, ntohs(a.sin_port)};
}

// Echoes every datagram back to its sender until destroyed, counting what it received.
struct UdpEcho {
  int fd;
  uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> received{0};
  std::thread th;
  UdpEcho() {
    auto s = bind_loopback_udp();
    fd = s.fd;
    port = s.port;
    int rcvbuf = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    timeval tv{0, 50000};  // how often the loop looks at `stop`
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    th = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      while (!stop.load()) {
        sockaddr_storage from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 0) continue;
        received.fetch_add(1);
        ::sendto(fd, buf.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~UdpEcho() {
    stop = true;
    th.join();
    ::close(fd);
  }
};
