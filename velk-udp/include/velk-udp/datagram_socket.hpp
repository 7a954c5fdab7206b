#pragma once
// The socket interfaces the async layers use: a socket's receiving side (`DatagramSocket`) and
// its sending handles (`DatagramSender`). Both try the system call first and only wait for
// readiness after it would block; a pending result stores the waker, which is called once when
// the socket may be ready again.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/async/waker.hpp"
#include "common/socket_addr.hpp"
#include "velk-udp/udp_socket_state.hpp"

namespace velk_udp {

// Woken (never inline) when a wait ends.
using Waker = common::async::Waker;

// Ready with a result, or pending (none) with the waker stored.
template <typename T>
using Poll = std::optional<IoResult<T>>;

// Used by one task at a time (its owner's lock serialises the calls).
class DatagramSender {
 public:
  virtual ~DatagramSender() = default;
  virtual std::string debug() const = 0;
  // Sends one transmit. Would-block waits for write readiness; EMSGSIZE counts as sent; any other
  // system error is logged (rate-limited) and counts as sent, as if the network had lost the
  // datagram. Only a failed readiness wait is returned as an error.
  virtual Poll<void> poll_send(const Transmit& t, const Waker& waker) = 0;
  // The most equal-size segments one transmit may carry, at least 1.
  virtual std::size_t max_transmit_segments() const = 0;
};

class DatagramSocket {
 public:
  virtual ~DatagramSocket() = default;
  virtual std::string debug() const = 0;
  virtual std::unique_ptr<DatagramSender> create_sender() = 0;
  // Receives up to min(bufs.size(), 32) messages. Receive errors other than a failed readiness
  // wait are swallowed and the wait starts again.
  virtual Poll<std::size_t> poll_recv(std::span<const std::span<uint8_t>> bufs, std::span<ReceiveMeta> meta, const Waker& waker) = 0;
  virtual IoResult<common::SocketAddr> local_addr() const = 0;
  // Datagrams one received message may hold (64 with receive coalescing, else 1).
  virtual std::size_t max_receive_segments() const = 0;
  virtual bool may_fragment() const = 0;
};

}  // namespace velk_udp
