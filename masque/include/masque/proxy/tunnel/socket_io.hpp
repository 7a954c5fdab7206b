#pragma once
// The UDP side of one mounted tunnel, the same over HTTP/2 and HTTP/3: the tunnel's proxy socket
// and its sender, the send the socket has not taken yet, and the flush of the tunnel's transmit
// queue towards its targets.
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "common/bytes.hpp"
#include "common/io_error.hpp"
#include "masque-proto/proxy/tunnel.hpp"
#include "velk-udp/datagram_socket.hpp"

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

// Sends the tunnel's queued datagrams: the pending batch first, then batch after batch until 32
// or more datagrams went out (the task is then woken to go on), the socket is not ready (the
// batch stays pending; the socket wakes the task), or the queue is empty. A failed send drops its
// batch and is returned.
std::optional<common::IoError> flush_to_targets(ProxySocketIo& io, masque_proto::proxy::Tunnel& tunnel,
                                                const common::async::Waker& waker);

}  // namespace masque::proxy::tunnel
