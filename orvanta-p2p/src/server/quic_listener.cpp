/*
 * Opens the UDP socket for QUIC and builds an endpoint on it. quic_runtime first turns an executor
 * into a runtime, which open_quic_listener then uses: it creates, binds and sizes the socket,
 * builds the server configuration and hands the descriptor to the runtime. A failing step ends the
 * open with an IoError, except the dual-stack option and the buffer size, which are best effort.
 */
#include "orvanta-p2p/server/quic_listener.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/io_context.hpp>

#include "common/log.hpp"
#include "orvanta-p2p/server/registry.hpp"
#include "orvanta-p2p/server/socket_options.hpp"
#include "orvanta-p2p/tls/quic_server_config.hpp"

namespace orvanta_p2p::server::endpoint {

namespace asio = boost::asio;
using common::IoError;
using common::log::kv;

namespace {

// Owns a raw descriptor until it is handed to the runtime.
struct UdpFd {
  int fd = -1;
  // Covers the early returns in open_quic_listener, such as a failed bind or certificate load.
  // After release() the value is -1, so nothing is closed twice.
  ~UdpFd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

}  // namespace

std::shared_ptr<velk::RuntimeBinding> quic_runtime(const asio::any_io_executor& executor) {
  // target() gives null when the executor wraps something other than a plain io_context executor,
  // such as a strand. open_quic_listener dereferences its runtime, so test the result for null
  // first.
  if (const auto* ex = executor.target<asio::io_context::executor_type>()) return velk::PlatformRuntime::create(ex->context());
  return nullptr;
}

std::expected<QuicListener, IoError> open_quic_listener(std::shared_ptr<velk::RuntimeBinding> runtime,
                                                        const ServerSettings& settings, const common::SocketAddr& listen,
                                                        const ServerBudgets& budgets) {
  // Socket errors name the transport and the setting; certificate errors name their own file.
  auto failed = [&](IoError e) {
    return std::unexpected(std::move(e).context(fmt::format("cannot listen on UDP {}", listen_setting(listen))));
  };
  const bool v6 = listen.is_v6();
  UdpFd sock{::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return failed(IoError::from_errno(errno));
  // Must come before bind. Clearing IPV6_V6ONLY lets an IPv6 wildcard socket take IPv4 traffic
  // too; a refusal is only logged, since IPv6 still works.
  if (v6) {
    int off = 0;
    if (::setsockopt(sock.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
      ORV_DEBUG(kLogTarget, "unable to make socket dual-stack", kv("e", IoError::from_errno(errno)));
    }
  }
  sockaddr_storage sa{};
  socklen_t len = listen.to_sockaddr(sa);
  if (::bind(sock.fd, reinterpret_cast<const sockaddr*>(&sa), len) != 0) return failed(IoError::from_errno(errno));
  size_quic_recv_buffer(sock.fd, settings.quic_recv_buffer);

  auto config = tls::build_quic_server_config(settings.cert, settings.key, tls::kQuicIdleTimeoutMs, budgets.quic_receive,
                                             budgets.connections, budgets.quic_attempts, budgets.quic_handshakes,
                                             settings.peer_probes);
  if (!config) return std::unexpected(config.error());
  auto endpoint_config = std::make_shared<const velk_proto::EndpointConfig>(velk_proto::EndpointConfig::default_config());

  auto socket = runtime->adopt_socket(sock.release());  // closes the descriptor on failure
  if (!socket) return failed(std::move(socket.error()));
  auto endpoint = velk::QuicEndpoint::create(std::move(endpoint_config), std::move(*config), std::move(*socket), runtime);
  if (!endpoint) return failed(std::move(endpoint.error()));
  // Asked of the endpoint rather than taken from listen: with port 0 the kernel picks the port at
  // bind.
  auto local = endpoint->local_addr();
  if (!local) return failed(std::move(local.error()));
  return QuicListener{std::move(*endpoint), std::move(runtime), *local};
}

}  // namespace orvanta_p2p::server::endpoint
