#pragma once
// A UDP echo on its own thread, for tests, tools and benchmarks that relay datagrams to a target
// and want them back: bound on 127.0.0.1 at a free port, or at a given address. Header-only, so
// that every program that needs one takes it without a library.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace udp_echo {

// A UDP socket on 127.0.0.1 at a free port, with the given buffer sizes (0: the system's).
inline int loopback_udp(int buffer_bytes = 0) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  if (buffer_bytes > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
  }
  return fd;
}

inline uint16_t port_of(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
}

inline uint16_t port_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return port_of(ss);
}

// Ports the kernel just handed out on loopback, free again when this returns.
inline std::vector<uint16_t> free_udp_ports(std::size_t n) {
  std::vector<int> fds;
  std::vector<uint16_t> ports;
  for (std::size_t i = 0; i < n; ++i) {
    fds.push_back(loopback_udp());
    ports.push_back(port_of(fds.back()));
  }
  for (int fd : fds) ::close(fd);
  return ports;
}

struct Options {
  int buffer_bytes = 1 << 20;  // a burst waits here while the answers go out
  // A pause after each answer, so that a burst coming back does not overflow a receive buffer
  // while a loaded machine is slow to read.
  std::chrono::microseconds pace{0};
  // Every datagram received is kept as well, with its sender's port, for tests that count what
  // arrived by what it is: a count by number takes in whatever else reaches the port (a packet
  // sent to the program that held it a moment before, say).
  bool keep = false;
};

// A datagram the echo kept.
struct Arrival {
  uint16_t from_port = 0;
  std::vector<uint8_t> payload;
};

class UdpEcho {
 public:
  // On 127.0.0.1 at a free port.
  explicit UdpEcho(Options o = {}) : fd_(loopback_udp(o.buffer_bytes)) { start(o); }
  // At `at`; ok() tells whether the bind worked.
  UdpEcho(const sockaddr* at, socklen_t len, Options o = {}) {
    fd_ = ::socket(at->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && ::bind(fd_, at, len) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0 && o.buffer_bytes > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &o.buffer_bytes, sizeof o.buffer_bytes);
    start(o);
  }
  UdpEcho(const UdpEcho&) = delete;
  UdpEcho& operator=(const UdpEcho&) = delete;
  ~UdpEcho() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return fd_ >= 0 ? port_of(fd_) : 0; }
  // Datagrams received so far.
  int received() const { return received_; }
  // Datagrams that reached the socket but found its receive buffer full, which the host's
  // net.core.rmem_max may keep smaller than asked: received() + dropped() is what arrived.
  int dropped() const { return fd_ >= 0 ? socket_drops(fd_) : 0; }
  // The datagrams kept (Options::keep) since the last call.
  std::vector<Arrival> take_arrivals() {
    std::lock_guard lock(kept_mu_);
    return std::exchange(kept_, {});
  }

  // The kernel's drop count of a UDP socket, from its row in /proc/net/udp or udp6 (found by the
  // socket's inode); 0 when there is none.
  static int socket_drops(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return 0;
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
      std::ifstream in(table);
      std::string line;
      std::getline(in, line);  // the heading
      while (std::getline(in, line)) {
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string w; fields >> w;) f.push_back(w);
        if (f.size() >= 13 && f[9] == std::to_string(st.st_ino)) return std::stoi(f.back());
      }
    }
    return 0;
  }

 private:
  void start(Options o) {
    if (fd_ < 0) return;
    thread_ = std::thread([this, pace = o.pace, keep = o.keep] {
      std::vector<uint8_t> buf(65536);
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        if (keep) {
          std::lock_guard lock(kept_mu_);
          kept_.push_back(Arrival{port_of(from), std::vector<uint8_t>(buf.begin(), buf.begin() + n)});
        }
        ++received_;
        ::sendto(fd_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&from), len);
        if (pace.count() > 0) std::this_thread::sleep_for(pace);
      }
    });
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::mutex kept_mu_;
  std::vector<Arrival> kept_;
  std::thread thread_;
};

}  // namespace udp_echo
