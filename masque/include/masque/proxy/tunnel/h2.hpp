#pragma once
// The I/O side of one CONNECT-UDP bind tunnel carried on an HTTP/2 extended-CONNECT stream.
// Everything between proxy and client travels in the stream as capsules: the client's
// compression capsules and DATAGRAM capsules in, our answers and the relayed payloads (DATAGRAM
// capsules) out. No task of its own: the connection's driver calls `poll` on every pass, under
// the connection record's mutex, lending it the connection's receive batch and a view of the
// tunnel's request stream.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "common/async/waker.hpp"
#include "common/bytes.hpp"
#include "common/io_error.hpp"
#include "common/socket_addr.hpp"
#include "common/time.hpp"
#include "masque-proto/proxy/pool.hpp"
#include "masque-proto/proxy/tunnel.hpp"
#include "masque/proxy/recv_batch.hpp"
#include "masque/proxy/tunnel/socket_io.hpp"

namespace common::async {
class PollTimer;
}

namespace masque::proxy::tunnel::h2 {

using tunnel::PollOutcome;
using tunnel::ReadEvent;
using tunnel::StreamEnd;

// Send capacity the driver reserves on a tunnel's stream right after the 200 response; also the
// largest write a tunnel ever hands to the stream.
inline constexpr std::size_t kStreamCapacityTarget = 262144;
inline constexpr uint64_t kQueueLimit = 128;
inline constexpr uint64_t kClientByteBudget = 81632;

struct NotSending {};
using CapacityEvent = std::variant<std::size_t, NotSending, common::IoError>;

// The request stream of one tunnel as the HTTP/2 connection offers it. The driver implements it
// over its connection and the stream id, for the duration of one call (HTTP/2 errors become I/O
// errors carrying their text).
class TunnelStream {
 public:
  virtual ~TunnelStream() = default;
  // The next DATA chunk, the end of the stream, or an error; none (waker stored) when nothing is there.
  virtual std::optional<ReadEvent> poll_data(const common::async::Waker& waker) = 0;
  // Reopens the client's flow-control window for `n` bytes the tunnel took (decoded, or dropped
  // with its end): never for bytes read but still waiting for room in the tunnel's queues.
  virtual void release_capacity(std::size_t n) = 0;
  virtual void reserve_capacity(std::size_t n) = 0;
  // What can be sent now.
  virtual std::size_t capacity() const = 0;
  // Ready when capacity was granted since the last call, or the send side is gone.
  virtual std::optional<CapacityEvent> poll_capacity(const common::async::Waker& waker) = 0;
  // Queues DATA without ending the stream.
  virtual std::expected<void, common::IoError> send_data(const common::Bytes& chunk) = 0;
};

struct H2Tunnel : MountedIo {
  std::size_t capacity_target = kStreamCapacityTarget;
};

// Mounts an admitted tunnel once its socket is bound and its 200 response sent: own endpoint,
// the HTTP/2 queue limits, and a fresh assignment deadline while no context is registered.
H2Tunnel mount(masque_proto::proxy::Tunnel& tunnel, BoundProxySocket bound, std::unique_ptr<common::async::PollTimer> timer,
               common::Instant now);

// One round of the tunnel's I/O: read the stream into the tunnel (as far as its queues have
// room), send to the targets, receive from the socket (up to 8 batches), write to the client,
// follow the deadline, report drops.
PollOutcome poll(H2Tunnel& h, masque_proto::proxy::Tunnel& tunnel, TunnelStream& stream, const PollRound& round);

// Writes answers and DATAGRAM capsules within the stream's send capacity.
std::optional<common::IoError> flush_to_client(H2Tunnel& h, masque_proto::proxy::Tunnel& tunnel, TunnelStream& stream,
                                               const common::async::Waker& waker);
std::optional<common::IoError> flush_to_targets(H2Tunnel& h, masque_proto::proxy::Tunnel& tunnel, const common::async::Waker& waker);

std::expected<void, common::IoError> poll_write(TunnelStream& stream, const common::Bytes& chunk);
std::expected<std::size_t, common::IoError> poll_capacity(H2Tunnel& h, TunnelStream& stream, const common::async::Waker& waker);

}  // namespace masque::proxy::tunnel::h2
