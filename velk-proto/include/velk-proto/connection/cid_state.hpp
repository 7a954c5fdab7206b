#pragma once
// The connection IDs we issued to the peer for one path: which are active, how many were issued,
// and, when IDs have a lifetime, when each batch expires and up to which sequence number the peer
// must retire them.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/time.hpp"
#include "velk-proto/endpoint_event.hpp"
#include "velk-proto/error.hpp"
#include "common/ring_queue.hpp"
#include "common/slim_optional.hpp"
#include "common/slim_vec.hpp"

namespace velk_proto::connection {

using common::Duration;
using common::Instant;

class CidState {
 public:
  // IDs 0 .. initial_count - 1 active; with a lifetime the batch expires at now + lifetime.
  CidState(uint64_t cid_len, std::optional<Duration> lifetime, Instant now, uint64_t initial_count);

  // Newly issued IDs become active.
  void add_issued(std::span<const IssuedCid> ids, Instant now);
  // When the oldest batch expires.
  std::optional<Instant> next_expiry() const;
  // Advances the retirement window when the expiry timer fires; true when active IDs now fall
  // below `retire_prior_to` (the peer must be told with NEW_CONNECTION_ID frames).
  bool retire_expired();
  // The peer retired `sequence`; true when fewer than `limit` IDs remain active.
  std::expected<bool, TransportError> on_retire_connection_id(uint64_t sequence, uint64_t limit);
  // (smallest, largest) active sequence number; (2^64 - 1, 0) when none is active.
  std::pair<uint64_t, uint64_t> active_seq_bounds() const;

  uint64_t retire_prior_to() const { return retire_prior_to_; }
  uint64_t issued() const { return issued_; }
  uint64_t cid_len() const { return cid_len_; }
  std::size_t active_count() const { return active_.size(); }
  bool is_active(uint64_t seq) const { return std::binary_search(active_.begin(), active_.end(), seq); }
  std::size_t timeline_len() const { return timeline_.size(); }
  std::optional<std::pair<uint64_t, Instant>> oldest_batch() const {
    if (timeline_.empty()) return std::nullopt;
    return timeline_.front();
  }

 private:
  void push_timeline(uint64_t seq, Instant now);
  bool any_active_in(uint64_t start, uint64_t end) const;

  common::RingQueue<std::pair<uint64_t, Instant>> timeline_;
  common::SlimOptional<Duration> lifetime_;
  // The active sequence numbers, ascending: a handful (the peer's active_connection_id_limit), for
  // which a hash set's bucket array alone would take over a hundred bytes per path.
  common::SlimVec<uint64_t> active_;
  uint64_t issued_ = 0;
  uint64_t retire_prior_to_ = 0;
  uint64_t window_start_ = 0;
  uint64_t cid_len_ = 0;
};

}  // namespace velk_proto::connection
