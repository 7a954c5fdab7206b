#pragma once
// A receive buffer for proxy sockets: 32 slices, one received message each, with their receive
// metadata, lent to a tunnel for one receive. Datagrams are read out through a cursor as borrowed
// slices of the buffer, and copied on before the tunnel's poll returns: so one batch per worker
// thread serves every tunnel that thread polls, and a connection holds none of its own.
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

  UdpRecvBatch() : len_(UDP_BATCH_SIZE * kRecvSegmentBytes), slice_(kRecvSegmentBytes) {}

  // Receives up to 32 messages from `socket`, sizing the slices for its coalescing first.
  velk_udp::Poll<std::size_t> prepare(velk_udp::DatagramSocket& socket, const velk_udp::Waker& waker);
  // The next datagram of the last receive, or none when it is exhausted. Messages the kernel cut
  // short (larger than their slice) are dropped, never passed on as if whole.
  std::optional<Datagram> next_datagram(Cursor& c) const;

  std::size_t slice_size() const { return slice_; }
  // The buffer's size, taken on the first receive.
  std::size_t buffer_len() const { return len_; }

 private:
  // Not zero-filled, and taken on the first receive only: with receive coalescing the buffer is
  // 3 MB, of which only the pages the kernel writes into become resident.
  std::unique_ptr<uint8_t[]> buf_;
  std::size_t len_;
  std::size_t slice_;
  std::array<velk_udp::ReceiveMeta, UDP_BATCH_SIZE> meta_{};
  // The buffer cut into slices, kept with it: a tunnel asks for a receive on every pass, mostly
  // to find its socket still waiting.
  std::array<std::span<uint8_t>, UDP_BATCH_SIZE> slices_{};
};

// The batch of the calling thread.
UdpRecvBatch& thread_recv_batch();

}  // namespace masque::proxy
