#pragma once
// The encoded capsules waiting for one peer's /signal stream: the ObservedAddress capsule of a
// newly opened channel and the Offers and Answers other peers send it. Bounded, so that a peer
// that does not read its channel cannot make the super peer hold a backlog for it: at the bound
// the oldest capsule gives way, and the first loss is reported once per connection.
// Runs under the mutex of the connection record that owns it.
#include <cstdint>
#include <optional>


#include "common/bytes.hpp"
#include "common/time.hpp"
#include "common/ring_queue.hpp"

namespace orvanta_p2p::server::connection {

// What the status report shows of a queue.
struct SignalSummary {
  std::size_t queued = 0;
  uint64_t dropped = 0;
  std::optional<common::Duration> oldest_age;
};

struct SignalQueueEntry {
  common::Instant queued_at;
  common::Bytes capsule;  // one complete capsule, written exactly as stored
};

class SignalQueue {
 public:
  static constexpr std::size_t MAX_ENTRIES = 100;

  // Appends at the back; at the bound the oldest entry is dropped first.
  void push_back(common::Bytes capsule, common::Instant now);
  // Puts back a capsule the writer took and could not write, with a fresh stamp; at the bound
  // the newest entry is dropped first.
  void push_front(common::Bytes capsule, common::Instant now);
  // Counts one discarded capsule; the first one of the connection's life is logged.
  void note_dropped();

  std::optional<SignalQueueEntry> pop_front();
  const SignalQueueEntry* front() const { return entries_.empty() ? nullptr : &entries_.front(); }
  std::size_t len() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Capsules discarded since the record was built; emptying the queue does not reset it.
  uint64_t dropped() const { return dropped_; }
  // How long the oldest entry has waited (zero when the clock reads earlier); none when empty.
  std::optional<common::Duration> front_age(common::Instant now) const;
  SignalSummary summary(common::Instant now) const { return SignalSummary{len(), dropped(), front_age(now)}; }
  // When the signal stream is dropped.
  void clear() { entries_.clear(); }
  // When the connection has been idle for a while: an empty queue gives its blocks back. Until
  // then it keeps them, so that capsules passing one by one cost no allocation each.
  void release_idle() { entries_.release_idle(); }
  const common::RingQueue<SignalQueueEntry>& entries() const { return entries_; }

 private:
  // Holds no memory on an idle connection (see release_idle).
  common::RingQueue<SignalQueueEntry> entries_;
  uint64_t dropped_ = 0;
};

}  // namespace orvanta_p2p::server::connection
