#pragma once
// The receive buffer of a connection's proxy sockets: 32 slices, one received message each, with
// their receive metadata, lent to each tunnel of the connection on every receive. Datagrams are
// read out through a cursor as borrowed slices of the buffer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/socket_addr.hpp"
#include "velk-udp/datagram_socket.hpp"

namespace masque::proxy {

inline constexpr std::size_t UDP_BATCH_SIZE = 32;
inline constexpr std::size_t kRecvSegmentBytes = 1500;

class UdpRecvBatch {
 public:
  struct Cursor {
    std::size_t count = 0;  // messages received
    std::size_t msg = 0;    // current message
    std::size_t pos = 0;    // position inside it
  };
  struct Datagram {
    common::SocketAddr source;
    std::span<const uint8_t> bytes;
  };

  UdpRecvBatch() : buf_(std::make_unique_for_overwrite<uint8_t[]>(UDP_BATCH_SIZE * kRecvSegmentBytes)),
                   len_(UDP_BATCH_SIZE * kRecvSegmentBytes), slice_(kRecvSegmentBytes) {}

  // Receives up to 32 messages from `socket`, sizing the slices for its coalescing first.
  velk_udp::Poll<std::size_t> prepare(velk_udp::DatagramSocket& socket, const velk_udp::Waker& waker);
  // The next datagram of the last receive, or none when it is exhausted. Messages the kernel cut
  // short (larger than their slice) are dropped, never passed on as if whole.
  std::optional<Datagram> next_datagram(Cursor& c) const;

  std::size_t slice_size() const { return slice_; }
  std::size_t buffer_len() const { return len_; }

 private:
  // Not zero-filled: with receive coalescing the buffer is 3 MB, and only the pages the kernel
  // writes into become resident, so an idle tunnel's connection does not pay for all of it.
  std::unique_ptr<uint8_t[]> buf_;
  std::size_t len_;
  std::size_t slice_;
  std::array<velk_udp::ReceiveMeta, UDP_BATCH_SIZE> meta_{};
};

}  // namespace masque::proxy
