#pragma once
// Unreliable datagrams of one connection: what the application queued to send and what arrived
// for it, each bounded by its buffer size. Local overload drops the oldest datagrams.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "common/bytes.hpp"
#include "common/ring_queue.hpp"
#include "velk-proto/config.hpp"
#include "velk-proto/connection/streams/state.hpp"
#include "velk-proto/encodable_frame.hpp"
#include "velk-proto/error.hpp"

namespace velk_proto::connection {

struct DatagramQueueError {
  enum class Kind : uint8_t { UnsupportedByPeer, Disabled, TooLarge, Blocked };
  Kind kind = Kind::Disabled;
  common::Bytes payload;  // Blocked: the datagram handed back
  std::string_view display() const;
};

// The datagram limits of the local configuration.
struct DatagramLimits {
  std::optional<std::size_t> receive_buffer;  // none: datagrams disabled locally
  std::size_t send_buffer = 1048576;
  static DatagramLimits from(const TransportConfig& c) {
    return DatagramLimits{c.datagram_receive_buffer_size, c.datagram_send_buffer_size};
  }
};

struct DatagramState {
  // What one queued received datagram costs beyond its payload: the queue entry and the
  // payload's own buffer header. Empty datagrams are not free.
  static constexpr std::size_t kIncomingEntryCost = 64;

  struct Incoming {
    common::Bytes payload;
    std::size_t cost = 0;  // what it counts against the receive buffer
  };
  common::RingQueue<Incoming> incoming;
  common::RingQueue<common::Bytes> outgoing;
  // The cost of the received datagrams held: payloads plus kIncomingEntryCost each.
  std::size_t recv_buffered = 0;
  std::size_t outgoing_total = 0;
  bool send_blocked = false;
  // Datagrams given up for want of room (the oldest, to make room for newer ones) or because the
  // path no longer carries them: a relay that falls behind loses them here, and its operator sees
  // the counts in the status report.
  uint64_t outgoing_dropped = 0;
  uint64_t incoming_dropped = 0;

  // The largest payload that may be sent now: none when the peer takes no datagrams; else
  // min(mtu - packet_overhead - 9, peer_max_frame_size - 9), floored at 0. The 9 bytes are the
  // frame type and the largest length field.
  static std::optional<std::size_t> max_size(std::optional<uint64_t> peer_max_frame_size, uint16_t current_mtu,
                                              std::size_t packet_overhead);

  std::expected<void, DatagramQueueError> send(const DatagramLimits& limits, std::optional<std::size_t> max_size,
                                               common::Bytes payload, bool drop);
  // `backing` is the size of the packet payload the datagram is a slice of. A datagram much
  // smaller than its packet is copied out, so that it does not keep the packet alive. Whether the
  // incoming queue was empty before.
  std::expected<bool, TransportError> on_datagram_frame(common::Bytes payload, std::size_t backing,
                                                        std::optional<std::size_t> receive_buffer);
  // Drops the outgoing datagrams longer than max_payload; true when any was dropped.
  bool drop_oversized(std::size_t max_payload);
  // The oldest received datagram.
  std::optional<common::Bytes> recv();

  // Writes the oldest outgoing datagram as a DATAGRAM frame if it fits; true when written.
  template <streams::FrameBuilder B>
  bool encode_one(B& builder);
};

template <streams::FrameBuilder B>
bool DatagramState::encode_one(B& builder) {
  if (outgoing.empty()) return false;
  std::size_t n = outgoing.front().size();
  if (n > wire::VarInt::MAX_VALUE) common::fatal("impossibly large datagram");
  if (builder.frame_space() < n + 1 + wire::VarInt::size_of(n)) return false;  // stays first for the next packet
  common::Bytes payload = std::move(outgoing.front());
  outgoing.pop_front();
  outgoing_total -= n;
  builder.write_frame(EncodableFrame(frame::Datagram{std::move(payload)}));
  return true;
}

}  // namespace velk_proto::connection
