/*
 * Turns text and socket structures into addresses that can be compared and printed, and moves
 * datagrams through a non-blocking UDP socket. Address keeps IPv4 or IPv6 in one sockaddr_storage,
 * and its family field decides how the rest is read. Socket binds first, then reports with a
 * received datagram its sender, its ECN bits and the kernel's arrival stamp, which come as control
 * messages beside the payload. Sending takes the reverse path, with the ECN bits attached as a
 * control message.
 */
#include "udp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quic_test_peer {

std::optional<Address> Address::parse(std::string_view text) {
  Address a;
  std::string host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // A colon must directly follow the bracket. In "[::1]:5000" the bracket is at 4, so the host
    // is the 3 characters from 1 and the port starts at 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    s6->sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, host.c_str(), &s6->sin6_addr) != 1) return std::nullopt;
    a.len = sizeof(sockaddr_in6);
  } else {
    // An IPv6 address without brackets ends up here too and is refused, since its host part is not
    // valid for AF_INET.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
    if (host == "localhost") host = "127.0.0.1";
    auto* s4 = reinterpret_cast<sockaddr_in*>(&a.storage);
    s4->sin_family = AF_INET;
    if (inet_pton(AF_INET, host.c_str(), &s4->sin_addr) != 1) return std::nullopt;
    a.len = sizeof(sockaddr_in);
  }
  // Five digits at most keep the sum at 99999 or less, so it cannot overflow before the range
  // check below. Leading zeros pass: "00080" is port 80.
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + unsigned(c - '0');
  }
  if (port > 65535) return std::nullopt;
  // The port has a different type of structure around it in each family, so this relies on the
  // family set above.
  if (a.family() == AF_INET6) reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_port = htons(uint16_t(port));
  else reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port = htons(uint16_t(port));
  return a;
}

Address Address::from(const sockaddr* sa, socklen_t len) {
  Address a;
  std::memcpy(&a.storage, sa, std::min<std::size_t>(len, sizeof a.storage));
  a.len = len;
  return a;
}

// A family other than AF_INET6 is read as IPv4, so an empty Address gives port 0.
uint16_t Address::port() const {
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
}

std::string Address::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(port());
  }
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(port());
}

// Compares family, address and port instead of the raw storage, so the IPv6 flow label and scope
// id do not count. An IPv4 address and its v4-mapped IPv6 form differ, because their families do.
bool Address::operator==(const Address& o) const {
  if (family() != o.family()) return false;
  if (family() == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    auto* b = reinterpret_cast<const sockaddr_in6*>(&o.storage);
    return a->sin6_port == b->sin6_port && std::memcmp(&a->sin6_addr, &b->sin6_addr, 16) == 0;
  }
  auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
  auto* b = reinterpret_cast<const sockaddr_in*>(&o.storage);
  return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
}

// Failure to create or bind the socket gives none. The results of the socket options are not
// checked, so a socket may come back without ECN bits or stamps. `at` must be of the same family
// as `family`.
std::optional<Socket> Socket::bind_loopback(int family, const std::optional<Address>& at) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  int on = 1;
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof on);
  else ::setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
  // Arrival stamps: a benchmark tells the time a datagram waited in the socket from the time it
  // took to get there.
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  // Asks for 8 MiB (8 << 20 = 8388608 bytes) so that bursts can wait in the socket; the kernel may
  // grant less.
  int rcvbuf = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  Address any;  // the loopback address of the family, port 0
  if (family == AF_INET6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&any.storage);
    s6->sin6_family = AF_INET6;
    s6->sin6_addr = in6addr_loopback;
    any.len = sizeof(sockaddr_in6);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&any.storage);
    s4->sin_family = AF_INET;
    s4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    any.len = sizeof(sockaddr_in);
  }
  if (at) any = *at;
  // Port 0 makes the kernel choose a free port, which is why the real address is read back with
  // getsockname below.
  if (::bind(fd, any.sa(), any.len) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  Address local;
  // getsockname takes the room available here and replaces it with the size of the address it
  // wrote.
  local.len = sizeof local.storage;
  ::getsockname(fd, local.sa(), &local.len);
  return Socket(fd, local);
}

// A moved-from socket holds -1, so the descriptor is closed once, by its last owner.
Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

// An empty datagram gives 0, which is not the same as none. When none is returned, last_arrival()
// still tells of the datagram before.
std::optional<std::size_t> Socket::recv(std::span<uint8_t> buf, Address& from, uint8_t& ecn) {
  iovec iov{buf.data(), buf.size()};
  alignas(cmsghdr) uint8_t ctrl[128];
  msghdr h{};
  h.msg_name = from.sa();
  h.msg_namelen = sizeof from.storage;
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  h.msg_control = ctrl;
  h.msg_controllen = sizeof ctrl;
  for (;;) {
    ssize_t n = ::recvmsg(fd_, &h, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      // ICMP feedback of an earlier send: try the next datagram.
      if (errno == ECONNREFUSED) continue;
      return std::nullopt;
    }
    from.len = h.msg_namelen;
    // Cleared for each datagram, since a control message may be missing and the values of the
    // previous one must not show through.
    ecn = 0;
    last_arrival_ = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
      if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) ||
          (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS)) {
        int v = 0;
        // The IPv4 value comes as a single byte and the IPv6 one as an int, so just the bytes
        // present are copied into a zeroed int.
        std::memcpy(&v, CMSG_DATA(c), std::min<std::size_t>(sizeof v, c->cmsg_len - CMSG_LEN(0)));
        // ECN is the low two bits of the byte and the rest is DSCP: 0xba & 3 = 2.
        ecn = uint8_t(v & 3);
      } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts{};
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        // Seconds and nanoseconds join into one count: 2 s and 5 ns give 2000000005.
        last_arrival_ = int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
      }
    }
    return std::size_t(n);
  }
}

bool Socket::send(const Address& to, std::span<const uint8_t> data, uint8_t ecn) {
  iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
  alignas(cmsghdr) uint8_t ctrl[CMSG_SPACE(sizeof(int))] = {};
  msghdr h{};
  h.msg_name = const_cast<sockaddr*>(to.sa());
  h.msg_namelen = to.len;
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  // With 0 no control message is attached, and the socket's default marking applies.
  if (ecn) {
    h.msg_control = ctrl;
    h.msg_controllen = sizeof ctrl;
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    // The option has to match the family of the destination, as the two protocols carry the
    // marking under different names.
    c->cmsg_level = to.family() == AF_INET6 ? IPPROTO_IPV6 : IPPROTO_IP;
    c->cmsg_type = to.family() == AF_INET6 ? IPV6_TCLASS : IP_TOS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    int v = ecn;
    std::memcpy(CMSG_DATA(c), &v, sizeof v);
  }
  for (;;) {
    ssize_t n = ::sendmsg(fd_, &h, 0);
    if (n >= 0) return true;
    if (errno == EINTR) continue;
    return false;  // a full socket drops it, as the network might
  }
}

}  // namespace quic_test_peer
