/*
 * Queues unreliable datagrams in both directions, each queue bounded by a byte budget. Outgoing
 * payloads pass the checks in send() and wait in a queue whose byte total is kept in
 * outgoing_total; incoming ones arrive through on_datagram_frame() and leave through recv(), with
 * their charge kept in recv_buffered. When a queue is full, the oldest entries make way for the
 * newest, except that send() can refuse instead. Every insertion and removal must adjust the
 * matching total, because the limit checks read only the totals.
 */
#include "velk-proto/connection/datagrams.hpp"

#include <algorithm>

#include "common/log.hpp"

namespace velk_proto::connection {

namespace {
constexpr const char* kDatagramsTarget = "velk_proto::connection::datagrams";

// Under overload a drop comes with every datagram: the first one and then every 1024th are logged,
// with the total so far.
bool worth_logging(uint64_t dropped) { return dropped == 1 || dropped % 1024 == 0; }
}  // namespace

std::string_view DatagramQueueError::display() const {
  switch (kind) {
    case Kind::UnsupportedByPeer: return "datagrams not supported by peer";
    case Kind::Disabled: return "datagram support disabled";
    case Kind::TooLarge: return "datagram too large";
    case Kind::Blocked: return "datagram send buffer full";
  }
  return "";
}

// Empty means the peer takes no datagrams at all, while 0 still allows an empty payload. With an
// MTU of 1200, an overhead of 30 and a peer limit of 65535, the candidates are 1161 and 65526, so
// 1161 is returned.
std::optional<std::size_t> DatagramState::max_size(std::optional<uint64_t> peer_max, uint16_t mtu,
                                                   std::size_t overhead) {
  if (!peer_max) return std::nullopt;
  // Comparing before subtracting keeps the unsigned arithmetic from wrapping when the MTU is
  // small.
  std::size_t by_mtu = mtu > overhead + 9 ? mtu - overhead - 9 : 0;
  uint64_t by_peer = *peer_max > 9 ? *peer_max - 9 : 0;
  return std::size_t(std::min<uint64_t>(by_mtu, by_peer));
}

std::expected<void, DatagramQueueError> DatagramState::send(const DatagramLimits& limits,
                                                            std::optional<std::size_t> max, common::Bytes payload,
                                                            bool drop) {
  if (!limits.receive_buffer) return std::unexpected(DatagramQueueError{DatagramQueueError::Kind::Disabled, {}});
  if (!max) return std::unexpected(DatagramQueueError{DatagramQueueError::Kind::UnsupportedByPeer, {}});
  std::size_t n = payload.size();
  if (n > std::min(limits.send_buffer, *max))
    return std::unexpected(DatagramQueueError{DatagramQueueError::Kind::TooLarge, {}});
  // The size check above ensures n fits an empty queue, so eviction makes enough room. With a
  // limit of 1000, 900 bytes queued and n = 300, the oldest go until at most 700 remain.
  if (outgoing_total + n > limits.send_buffer) {
    if (!drop) {
      send_blocked = true;
      // The payload travels back inside the error so the caller can retry it.
      return std::unexpected(DatagramQueueError{DatagramQueueError::Kind::Blocked, std::move(payload)});
    }
    while (outgoing_total + n > limits.send_buffer && !outgoing.empty()) {
      std::size_t len = outgoing.front().size();
      ORV_TRACE(kDatagramsTarget, "dropping outgoing datagram", common::log::kv("len", len));
      outgoing_total -= len;
      outgoing.pop_front();
      if (worth_logging(++outgoing_dropped))
        ORV_DEBUG(kDatagramsTarget, "the datagram send buffer is full; dropping the oldest",
                  common::log::kv("dropped", outgoing_dropped));
    }
  }
  outgoing_total += n;
  outgoing.push_back(std::move(payload));
  return {};
}

std::expected<bool, TransportError> DatagramState::on_datagram_frame(common::Bytes payload, std::size_t backing,
                                                                     std::optional<std::size_t> receive_buffer) {
  if (!receive_buffer) return std::unexpected(TransportError::protocol_violation("unexpected DATAGRAM frame"));
  const std::size_t n = payload.size();
  if (n > *receive_buffer) return std::unexpected(TransportError::protocol_violation("oversized datagram"));
  // Held as a slice, a datagram pins at most twice its size; a smaller one gets its own buffer.
  if (n > 0 && n < backing / 2) payload = common::Bytes::copy_from(payload.span());
  // The fixed charge per entry makes even empty datagrams use up the budget, which bounds the
  // length of the queue.
  const std::size_t cost = n + kIncomingEntryCost;
  // Taken before eviction: a queue emptied only to make room still counts as having held data, so
  // the result is true only when data arrives on an empty queue.
  bool was_empty = incoming.empty();
  while (recv_buffered + cost > *receive_buffer && !incoming.empty()) {
    recv_buffered -= incoming.front().cost;
    incoming.pop_front();
    if (worth_logging(++incoming_dropped))
      ORV_DEBUG(kDatagramsTarget, "dropping stale datagram", common::log::kv("dropped", incoming_dropped));
  }
  recv_buffered += cost;
  incoming.push_back(Incoming{std::move(payload), cost});
  return was_empty;
}

bool DatagramState::drop_oversized(std::size_t max_payload) {
  // Only datagrams above the limit: one exactly at it is still accepted by send() and still fits.
  std::size_t before = outgoing.size();
  // The predicate also does the accounting, so outgoing_total keeps matching the datagrams that
  // stay.
  outgoing.erase_if([&](const common::Bytes& d) {
    if (d.size() <= max_payload) return false;
    ORV_TRACE(kDatagramsTarget, fmt::format("dropping {} byte datagram violating {} byte limit", d.size(), max_payload));
    outgoing_total -= d.size();
    ++outgoing_dropped;
    return true;
  });
  return outgoing.size() != before;
}

std::optional<common::Bytes> DatagramState::recv() {
  if (incoming.empty()) return std::nullopt;
  Incoming d = std::move(incoming.front());
  incoming.pop_front();
  // Releases the cost stored at insertion, not the payload size, so the entry charge is given back
  // too.
  recv_buffered -= d.cost;
  return std::move(d.payload);
}

}  // namespace velk_proto::connection
