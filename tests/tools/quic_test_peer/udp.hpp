#pragma once
// Plain UDP sockets and addresses for the test peer.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quic_test_peer {

struct Address {
  sockaddr_storage storage{};
  socklen_t len = 0;

  // "a.b.c.d:port" or "[v6]:port".
  static std::optional<Address> parse(std::string_view text);
  static Address from(const sockaddr* sa, socklen_t len);
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* sa() { return reinterpret_cast<sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
  uint16_t port() const;
  std::string to_string() const;
  bool operator==(const Address& o) const;
};

class Socket {
 public:
  // A non-blocking UDP socket on the loopback address of `family`, or on `at` (another address
  // of the host, such as 127.0.0.2), on a free port.
  static std::optional<Socket> bind_loopback(int family, const std::optional<Address>& at = std::nullopt);
  Socket(Socket&& o) noexcept : fd_(o.fd_), local_(o.local_), last_arrival_(o.last_arrival_) { o.fd_ = -1; }
  Socket& operator=(Socket&&) = delete;
  ~Socket();

  int fd() const { return fd_; }
  const Address& local() const { return local_; }
  // One datagram, or none when nothing is waiting.
  std::optional<std::size_t> recv(std::span<uint8_t> buf, Address& from, uint8_t& ecn);
  bool send(const Address& to, std::span<const uint8_t> data, uint8_t ecn);
  // When the last datagram `recv` returned reached the socket, by the kernel's stamp
  // (CLOCK_REALTIME, in nanoseconds); 0 when the kernel gave none.
  int64_t last_arrival() const { return last_arrival_; }

 private:
  Socket(int fd, Address local) : fd_(fd), local_(local) {}
  int fd_ = -1;
  Address local_;
  int64_t last_arrival_ = 0;
};

}  // namespace quic_test_peer
