#pragma once
// Socket options of the server's listeners and accepted connections.
#include <cstdint>
#include <expected>
#include <string>

#include "common/io_error.hpp"
#include "common/socket_addr.hpp"
#include "common/time.hpp"

namespace orvanta_p2p::server::endpoint {

inline constexpr common::Duration kTcpKeepaliveIdle = std::chrono::seconds(30);
inline constexpr common::Duration kTcpKeepaliveInterval = std::chrono::seconds(5);
inline constexpr int kTcpKeepaliveProbes = 6;
// What ends an HTTP/2 connection whose peer vanished, as the idle timeout ends a QUIC one: the
// keep-alive finds an idle one gone after this long, and output unacknowledged for as long (a
// probe's PING, a cancelled stream's reset) ends one that had some in flight, which the kernel
// would otherwise send again for a quarter of an hour. A peer whose path went dark for less keeps
// its connection.
inline constexpr common::Duration kTcpUserTimeout = kTcpKeepaliveIdle + kTcpKeepaliveInterval * kTcpKeepaliveProbes;
inline constexpr int kListenBacklog = 1024;

// "ORVANTA_SP_LISTEN=[::]:8443": how a listener error names the address and where it was set.
std::string listen_setting(const common::SocketAddr& listen);

// The configured receive-buffer size as the C int the system takes: sizes above INT_MAX are
// capped there instead of wrapping (4294967296 would otherwise become 0).
int recv_buffer_request(uint64_t wanted);

// Sets SO_RCVBUF on a UDP socket and reads it back, logging what the kernel granted. Failures
// are logged only.
void size_quic_recv_buffer(int fd, uint64_t wanted);

// SO_KEEPALIVE with 30 s idle, 5 s interval and 6 probes, TCP_USER_TIMEOUT of 60 s, then
// TCP_NODELAY; stops at the first failure.
std::expected<void, common::IoError> set_accepted_tcp_options(int fd);

// Whether bytes from the peer wait on the accepted TCP socket already (one peek, nothing taken).
bool peer_bytes_waiting(int fd);

}  // namespace orvanta_p2p::server::endpoint
