#include "masque/proxy/io.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "common/log.hpp"
#include "velk-udp/asio_socket.hpp"

namespace masque::proxy {

namespace {
constexpr std::string_view kIoTarget = "masque::proxy::io";
constexpr int kBindRetries = 3;
using common::log::kv;
}  // namespace

SocketAdopter asio_adopter(boost::asio::io_context& io) {
  // A tunnel's socket is polled again as soon as its batch is on its way.
  return [&io](int fd) { return velk_udp::adopt_socket(io, fd, velk_udp::SysOps::libc(), velk_udp::AfterShortBatch::wait); };
}

IoResult<std::pair<std::unique_ptr<velk_udp::DatagramSocket>, std::unique_ptr<velk_udp::DatagramSender>>> bind_udp_socket(
    const SocketAdopter& adopt, const common::SocketAddr& addr) {
  int fd = ::socket(addr.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  sockaddr_storage ss{};
  const unsigned len = addr.to_sockaddr(ss);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) < 0) {
    auto e = IoError::from_errno(errno);
    ::close(fd);
    return std::unexpected(std::move(e));
  }
  // Best effort: the system may grant less (net.core.rmem_max), which only means more loss under load.
  int rcvbuf = static_cast<int>(kProxySocketReceiveBuffer);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  auto sock = adopt(fd);  // closes the descriptor itself on failure
  if (!sock) return std::unexpected(std::move(sock.error()));
  auto sender = (*sock)->create_sender();
  return std::pair{std::move(*sock), std::move(sender)};
}

void close_and_release(BoundProxySocket bound, masque_proto::proxy::ProxyEndpointPool& pool) {
  bound.sender.reset();
  bound.socket.reset();
  pool.release(bound.endpoint.bind_addr);
}

IoResult<BoundProxySocket> bind_proxy_socket(const SocketAdopter& adopt, masque_proto::proxy::ProxyEndpointPool& pool,
                                             std::span<const uint8_t, 32> peer_key, masque_proto::proxy::ProxyEndpoint first) {
  // Ports that failed stay assigned until the call ends, so that the pool does not offer them again.
  std::vector<common::SocketAddr> tried{first.bind_addr};
  masque_proto::proxy::ProxyEndpoint current = std::move(first);
  int retries = kBindRetries;
  IoError last;
  for (;;) {
    auto bound = bind_udp_socket(adopt, current.bind_addr);
    if (bound) {
      for (const auto& a : tried) {
        if (a != current.bind_addr) pool.release(a);
      }
      return BoundProxySocket{std::move(current), std::move(bound->first), std::move(bound->second)};
    }
    last = std::move(bound.error());
    ORV_DEBUG(kIoTarget, "assigned proxy port could not be bound; trying another", kv("listen_addr", current.bind_addr),
              kv("error", last.display()));
    if (retries == 0) break;
    auto next = pool.take(peer_key);
    if (!next) break;
    tried.push_back(next->bind_addr);
    current = std::move(*next);
    --retries;
  }
  for (const auto& a : tried) pool.release(a);
  return std::unexpected(std::move(last));
}

}  // namespace masque::proxy
