#pragma once
// The parts of one mounted tunnel that are the same over HTTP/2 and HTTP/3: the tunnel's proxy
// socket and its sender, the send the socket has not taken yet, the flush of the tunnel's transmit
// queue towards its targets, the client's capsule stream and the tunnel's timer.
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/async/waker.hpp"
#include "common/bytes.hpp"
#include "common/io_error.hpp"
#include "common/time.hpp"
#include "masque-proto/proxy/tunnel.hpp"
#include "velk-udp/datagram_socket.hpp"

namespace common::async {
class PollTimer;
}

namespace masque::proxy::tunnel {

// A flush towards the targets stops once this many datagrams went out in one call.
inline constexpr std::size_t kTargetFlushDatagrams = 32;

struct ProxySocketIo {
  std::unique_ptr<velk_udp::DatagramSocket> socket;
  std::unique_ptr<velk_udp::DatagramSender> sender;
  // A batch the socket has not accepted yet; it goes first on the next flush. Its payloads (for a
  // segmented batch) are in `parts`, sent as they are, without gathering.
  std::optional<masque_proto::proxy::TransmitBatch> pending;
  std::vector<common::Bytes> parts;

  ProxySocketIo() = default;
  ProxySocketIo(std::unique_ptr<velk_udp::DatagramSocket> s, std::unique_ptr<velk_udp::DatagramSender> tx)
      : socket(std::move(s)), sender(std::move(tx)) {}

  // Drops the unsent batch (the tunnel is ending).
  void drop_pending() {
    pending.reset();
    parts.clear();
  }
};

// Reports a tunnel's drops for want of room at DEBUG without letting a flood flood the log: the
// first drop at once, then at most one line a second with the totals and the count since the
// last line.
inline constexpr common::Duration kDropLogInterval = std::chrono::seconds(1);
struct DropLog {
  uint64_t reported = 0;  // drops the last line covered
  std::optional<common::Instant> last;
};
void log_drops(DropLog& log, const masque_proto::proxy::Tunnel& tunnel, const common::SocketAddr& endpoint, common::Instant now,
               std::string_view target);

// Sends the tunnel's queued datagrams: the pending batch first, then batch after batch until 32
// or more datagrams went out (the task is then woken to go on), the socket is not ready (the
// batch stays pending; the socket wakes the task), or the queue is empty. A failed send drops its
// batch and is returned.
std::optional<common::IoError> flush_to_targets(ProxySocketIo& io, masque_proto::proxy::Tunnel& tunnel,
                                                const common::async::Waker& waker);

// Fires the tunnel's deadlines that have passed, by `now` or by the timer (none: only by `now`);
// stops at the first deadline still ahead, with the timer armed for it.
void timer_step(common::async::PollTimer* timer, masque_proto::proxy::Tunnel& tunnel, const common::async::Waker& waker,
                common::Instant now);

// Feeds a chunk of the client's capsule stream to the tunnel. A malformed stream ends the tunnel
// and gives false. `target` is the log target of the caller's transport.
bool accept_stream_data(masque_proto::proxy::Tunnel& tunnel, common::Bytes chunk, common::Instant now,
                        std::string_view target);

// The client ended the capsule stream: a half-read capsule ends the tunnel, otherwise it stops.
void on_stream_end(masque_proto::proxy::Tunnel& tunnel, std::string_view target);

}  // namespace masque::proxy::tunnel
