#pragma once
// Proxy sockets: the UDP socket of one tunnel, bound at its endpoint's bind address, with
// retries on other ports of the pool when the bind fails.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>

#include "common/socket_addr.hpp"
#include "masque-proto/proxy/pool.hpp"
#include "velk-udp/datagram_socket.hpp"

namespace boost::asio {
class io_context;
}

namespace masque::proxy {

using velk_udp::IoError;
using velk_udp::IoResult;

// Hands a bound UDP socket (ownership passes) to the runtime: set up by the UDP layer and
// registered for readiness; on failure the descriptor is closed.
using SocketAdopter = std::function<IoResult<std::unique_ptr<velk_udp::DatagramSocket>>(int fd)>;
// The adopter of an Asio runtime.
SocketAdopter asio_adopter(boost::asio::io_context& io);

struct BoundProxySocket {
  masque_proto::proxy::ProxyEndpoint endpoint;  // the endpoint the socket is bound at
  std::unique_ptr<velk_udp::DatagramSocket> socket;
  std::unique_ptr<velk_udp::DatagramSender> sender;
};

// Closes the socket (both its handles), then gives its port back to the pool: were the port free
// first, the next tunnel given it could find it still bound.
void close_and_release(BoundProxySocket bound, masque_proto::proxy::ProxyEndpointPool& pool);

// The receive buffer a proxy socket asks for. Replies from a target arrive while the tunnel's
// connection is busy with its stream; the default buffer (about 90 datagrams of 1200 bytes)
// overflows within milliseconds at tens of thousands of datagrams a second, and the kernel drops
// them where no counter of ours sees it. The memory is taken only while datagrams wait.
inline constexpr std::size_t kProxySocketReceiveBuffer = 1 << 20;

// One UDP socket of the address's family bound at `addr`, with its sending side.
IoResult<std::pair<std::unique_ptr<velk_udp::DatagramSocket>, std::unique_ptr<velk_udp::DatagramSender>>> bind_udp_socket(
    const SocketAdopter& adopt, const common::SocketAddr& addr);

// Binds the tunnel's socket at `first` (just taken from the pool for `peer_key`), trying up to
// three more ports of the pool when a bind fails. Every port taken here and not used is given
// back before it returns; on failure the last bind error is returned.
IoResult<BoundProxySocket> bind_proxy_socket(const SocketAdopter& adopt, masque_proto::proxy::ProxyEndpointPool& pool,
                                             std::span<const uint8_t, 32> peer_key, masque_proto::proxy::ProxyEndpoint first);

}  // namespace masque::proxy
