/*
 * Provides the loopback UDP side of the load tool: payload stamps, endpoint parsing and printing,
 * an echo server, and a flow that talks to the echo directly. UdpEcho runs one thread per socket
 * and returns each datagram to its sender, while flows read through drain_udp. Both receive in
 * batches through RecvBatch, on non-blocking sockets from loopback_udp_socket, so waiting happens
 * in poll.
 */
#include "relay_load/udp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace relay_load {

namespace {

constexpr std::size_t kBatch = 64;
// A longer datagram is cut to this size on receipt.
constexpr std::size_t kSlot = 2048;

// A batch of receive slots for recvmmsg, reused from call to call.
struct RecvBatch {
  std::vector<uint8_t> bufs = std::vector<uint8_t>(kBatch * kSlot);
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
  std::array<sockaddr_storage, kBatch> from{};

  // All headers are rebuilt before each call because the kernel overwrites the name and message
  // lengths, and the echo shortens iov_len to the size it sends. Returns the number of datagrams,
  // or -1 with errno set, EAGAIN when none is waiting.
  int recv(int fd) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      iov[i] = iovec{bufs.data() + i * kSlot, kSlot};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    }
    return ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
  }
};

}  // namespace

// The layout is flow at 0, a tag at 4, seq at 8 and the send time at 16, 24 bytes in all and in
// host byte order. A payload too short for a stamp is left untouched.
void write_stamp(std::span<uint8_t> p, const Stamp& s) {
  if (p.size() < kStampLen) return;
  std::memcpy(p.data(), &s.flow, 4);
  std::memcpy(p.data() + 4, "RLD1", 4);
  std::memcpy(p.data() + 8, &s.seq, 8);
  std::memcpy(p.data() + 16, &s.sent_ns, 8);
}

// The tag tells stamped payloads from other data; without it, or with too few bytes, there is no
// stamp.
std::optional<Stamp> read_stamp(std::span<const uint8_t> p) {
  if (p.size() < kStampLen || std::memcmp(p.data() + 4, "RLD1", 4) != 0) return std::nullopt;
  Stamp s;
  std::memcpy(&s.flow, p.data(), 4);
  std::memcpy(&s.seq, p.data() + 8, 8);
  std::memcpy(&s.sent_ns, p.data() + 16, 8);
  return s;
}

std::optional<Endpoint> Endpoint::parse(const std::string& text) {
  // The last colon separates the port, so "[2001:db8::1]:3478" splits after the bracket. An IPv6
  // address without brackets is tried as IPv4 and refused, and host names are not resolved.
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size()) return std::nullopt;
  std::string host = text.substr(0, colon);
  char* end = nullptr;
  unsigned long port = std::strtoul(text.c_str() + colon + 1, &end, 10);
  // Rejects trailing characters, as in "80x", and ports that would not fit 16 bits.
  if (*end != '\0' || port > 65535) return std::nullopt;
  Endpoint e;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&e.ss);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6->sin6_addr) != 1) return std::nullopt;
    e.len = sizeof(sockaddr_in6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&e.ss);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) return std::nullopt;
    e.len = sizeof(sockaddr_in);
  }
  return e;
}

// Tells which port the kernel picked for a socket that was bound to port zero.
std::optional<Endpoint> Endpoint::local_of(int fd) {
  Endpoint e;
  e.len = sizeof e.ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&e.ss), &e.len) != 0) return std::nullopt;
  return e;
}

uint16_t Endpoint::port() const {
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
}

std::string Endpoint::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(port());
  }
  ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(port());
}

// Returns a bound, non-blocking socket that the caller must close, or -1. The port stays zero in
// the address, so the kernel assigns a free one.
int loopback_udp_socket(int family) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // As large as the system lets an unprivileged socket have: the tool must not be where
  // datagrams are lost.
  int buf = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    len = sizeof(sockaddr_in6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(sockaddr_in);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Threads start only once all the sockets exist. If one cannot be opened, ok_ turns false with no
// thread running, and the destructor closes those already stored.
UdpEcho::UdpEcho(std::size_t sockets, int family) {
  for (std::size_t i = 0; i < sockets; ++i) {
    int fd = loopback_udp_socket(family);
    auto e = fd >= 0 ? Endpoint::local_of(fd) : std::nullopt;
    if (!e) {
      if (fd >= 0) ::close(fd);
      ok_ = false;
      return;
    }
    fds_.push_back(fd);
    endpoints_.push_back(*e);
  }
  for (int fd : fds_) threads_.emplace_back([this, fd] { run(fd); });
}

UdpEcho::~UdpEcho() {
  // The threads must have ended before their sockets are closed, or one could poll a descriptor
  // number already reused. An idle thread sees the flag within its 20 ms poll.
  stop_ = true;
  for (auto& t : threads_) t.join();
  for (int fd : fds_) ::close(fd);
}

void UdpEcho::run(int fd) {
  RecvBatch batch;
  while (!stop_.load(std::memory_order_relaxed)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    for (;;) {
      int n = batch.recv(fd);
      if (n <= 0) break;
      // The same buffers go back to where each came from.
      for (int i = 0; i < n; ++i) {
        // Each slot is sent with the length that arrived, not the full 2048 bytes. The sender's
        // address is still in msg_name and now serves as the destination.
        batch.iov[i].iov_len = batch.msgs[i].msg_len;
        batch.msgs[i].msg_len = 0;
      }
      int off = 0;
      while (off < n) {
        // sendmmsg may take only part of the batch: if 40 of 64 go out, the next round starts at
        // 40 with 24 left.
        int sent = ::sendmmsg(fd, batch.msgs.data() + off, static_cast<unsigned>(n - off), 0);
        if (sent <= 0) {
          // A full send buffer gets up to 20 ms to drain before the rest of the batch is given up.
          if (sent < 0 && errno == EAGAIN) {
            pollfd w{fd, POLLOUT, 0};
            if (::poll(&w, 1, 20) > 0) continue;
          }
          break;  // what could not be echoed is lost, as on a busy host
        }
        off += sent;
      }
      // Counts what was sent, not what was received.
      echoed_.fetch_add(static_cast<uint64_t>(off), std::memory_order_relaxed);
      // A batch that is not full means the queue was emptied, so the thread goes back to poll and
      // checks the stop flag.
      if (static_cast<std::size_t>(n) < kBatch) break;
    }
  }
}

// Waits up to the timeout for the first datagram, then takes what is queued without waiting again.
// True means the socket is still usable, even if nothing came; false means a real error. The spans
// last only for the callback, which must not call drain_udp on the same thread, since both would
// use the one thread_local batch.
bool drain_udp(int fd, int timeout_ms, const std::function<void(std::span<const uint8_t>)>& on_datagram) {
  thread_local RecvBatch batch;
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, timeout_ms);
  if (r < 0) return errno == EINTR;
  if (r == 0) return true;
  for (;;) {
    int n = batch.recv(fd);
    // ECONNREFUSED reports that an earlier send found no listener on a connected socket; it does
    // not make the socket unusable. EAGAIN is the normal end when the previous batch was exactly
    // full.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNREFUSED;
    for (int i = 0; i < n; ++i)
      on_datagram(std::span<const uint8_t>(batch.bufs.data() + static_cast<std::size_t>(i) * kSlot, batch.msgs[i].msg_len));
    if (static_cast<std::size_t>(n) < kBatch) return true;
  }
}

namespace {

// Owns its connected socket and passes payloads unframed, with no relay in between.
class DirectFlow final : public Flow {
 public:
  explicit DirectFlow(int fd) : fd_(fd) {}
  ~DirectFlow() override { ::close(fd_); }
  bool send(std::span<const uint8_t> payload) override {
    // False when the datagram was not accepted, for instance because the non-blocking socket's
    // buffer is full.
    return ::send(fd_, payload.data(), payload.size(), 0) == static_cast<ssize_t>(payload.size());
  }
  bool receive(std::chrono::milliseconds timeout, const PayloadSink& sink) override {
    return drain_udp(fd_, static_cast<int>(timeout.count()), sink);
  }

 private:
  int fd_;
};

}  // namespace

// Returns null when the socket cannot be created or connected. Connecting fixes the peer, which
// DirectFlow's send without an address relies on.
std::unique_ptr<Flow> open_direct_flow(const Endpoint& echo) {
  int fd = loopback_udp_socket(echo.family());
  if (fd < 0) return nullptr;
  if (::connect(fd, echo.sa(), echo.len) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<DirectFlow>(fd);
}

}  // namespace relay_load
