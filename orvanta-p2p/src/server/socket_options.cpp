/*
 * Sets and reads kernel options on UDP and TCP descriptors, which stay open and owned by the
 * caller. Trouble with sizing the QUIC buffer is only logged, while set_accepted_tcp_options
 * returns the first error. Both go through set_int, which turns errno into an IoError.
 */
#include "orvanta-p2p/server/socket_options.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>

#include "common/log.hpp"

namespace orvanta_p2p::server::endpoint {

using common::log::kv;

namespace {
constexpr std::string_view kTarget = "orvanta_p2p::server::endpoint";

std::expected<void, common::IoError> set_int(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return std::unexpected(common::IoError::from_errno(errno));
  return {};
}
}  // namespace

std::string listen_setting(const common::SocketAddr& listen) { return fmt::format("ORVANTA_SP_LISTEN={}", listen); }

// Clamps because setsockopt takes an int: 3000000000 becomes 2147483647, where a plain cast would
// give a negative size.
int recv_buffer_request(uint64_t wanted) {
  return wanted > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(wanted);
}

void size_quic_recv_buffer(int fd, uint64_t wanted) {
  if (auto r = set_int(fd, SOL_SOCKET, SO_RCVBUF, recv_buffer_request(wanted)); !r) {
    ORV_WARN(kTarget, "could not size the QUIC receive buffer", kv("error", r.error()), kv("wanted", wanted));
  }
  int granted = 0;
  socklen_t len = sizeof granted;
  // Read back because Linux caps a request above net.core.rmem_max without reporting an error.
  // With 1000000 wanted and 425984 reported, the warning below is logged.
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &len) != 0) {
    ORV_DEBUG(kTarget, "could not read back the QUIC receive buffer", kv("error", common::IoError::from_errno(errno)));
    return;
  }
  // Linux reports twice what it granted; the report itself is what is compared.
  if (granted >= 0 && static_cast<uint64_t>(granted) < wanted) {
    ORV_WARN(kTarget, "the kernel capped the QUIC receive buffer; raise net.core.rmem_max to lift it", kv("wanted", wanted),
             kv("granted", granted));
  } else {
    ORV_DEBUG(kTarget, "QUIC receive buffer", kv("granted", granted));
  }
}

bool peer_bytes_waiting(int fd) {
  char byte;
  // MSG_PEEK leaves the byte queued for the real reader, and MSG_DONTWAIT keeps the call from
  // blocking. End of stream (0) and an empty queue or an error (-1) give false.
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

std::expected<void, common::IoError> set_accepted_tcp_options(int fd) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  // The first failing option ends the sequence; those set before it stay set.
  if (auto r = set_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1); !r) return r;
  if (auto r = set_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(duration_cast<seconds>(kTcpKeepaliveIdle).count())); !r) return r;
  if (auto r = set_int(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(duration_cast<seconds>(kTcpKeepaliveInterval).count())); !r) return r;
  if (auto r = set_int(fd, IPPROTO_TCP, TCP_KEEPCNT, kTcpKeepaliveProbes); !r) return r;
  // TCP_USER_TIMEOUT takes milliseconds, unlike the keepalive times above, which are whole
  // seconds.
  const auto user_timeout_ms = duration_cast<std::chrono::milliseconds>(kTcpUserTimeout).count();
  if (auto r = set_int(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(user_timeout_ms)); !r) return r;
  return set_int(fd, IPPROTO_TCP, TCP_NODELAY, 1);
}

}  // namespace orvanta_p2p::server::endpoint
