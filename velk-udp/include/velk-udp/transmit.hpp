#pragma once
// What one send carries and what is known of one received message.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/bytes.hpp"
#include "common/socket_addr.hpp"
#include "velk-udp/ecn.hpp"

namespace velk_udp {

// One outgoing UDP send: one datagram, or several of `segment_size` bytes back to back (the last
// may be shorter). The layer keeps nothing of it.
struct Transmit {
  common::SocketAddr destination;
  std::optional<EcnCodepoint> ecn;
  std::span<const uint8_t> contents;
  std::optional<std::size_t> segment_size;
  std::optional<common::IpAddr> src_ip;
  // When not empty, the contents are these buffers back to back (and `contents` is not used):
  // a segmented send straight from queued datagrams, without gathering them into one buffer.
  std::span<const common::Bytes> parts;

  std::size_t size() const {
    if (parts.empty()) return contents.size();
    std::size_t n = 0;
    for (const auto& p : parts) n += p.size();
    return n;
  }
};

struct RecvTimestamp {
  uint64_t seconds = 0;
  uint32_t nanos = 0;
  bool operator==(const RecvTimestamp&) const = default;
};

// One received message. With receive coalescing the buffer holds `len` bytes cut into datagrams
// of `stride` bytes, the last possibly shorter.
struct ReceiveMeta {
  common::SocketAddr addr;
  std::size_t len = 0;
  std::size_t stride = 0;
  std::optional<EcnCodepoint> ecn;
  std::optional<common::IpAddr> dst_ip;
  std::optional<uint32_t> interface_index;
  std::optional<RecvTimestamp> timestamp;
  // The datagram was larger than its buffer and was cut (MSG_TRUNC): its bytes are incomplete and
  // must not be passed on as if whole.
  bool truncated = false;
};

// Messages per receive call.
inline constexpr std::size_t BATCH_SIZE = 32;
// Segments one send may carry when segmentation offload is available.
inline constexpr std::size_t GSO_MAX_SEGMENTS = 64;
// Coalesced datagrams per received message when receive coalescing is on.
inline constexpr std::size_t GRO_SEGMENTS = 64;
// The largest UDP payload of one IPv4 datagram; no single send (segmented or not) may exceed it.
inline constexpr std::size_t MAX_UDP_PAYLOAD = 65507;

}  // namespace velk_udp
