#pragma once
// The encoded capsules waiting for one peer's /signal stream: the ObservedAddress capsule of a
// newly opened channel and the Offers and Answers other peers send it. Bounded, so that a peer
// that does not read its channel cannot make the super peer hold a backlog for it: at most
// MAX_ENTRIES capsules and MAX_BYTES of their storage; at a bound the oldest capsule gives way,
// and the first loss is reported once per connection.
//
// Keys cost nothing, so one host can open any number of pairs of connections and flood its own
// targets, which never read. What the queues of all connections hold counts in one budget of the
// server (the signal budget, handed to each push) against the address the sender's connection
// was admitted from: of what a queue holds, the first kSignalBytesGuaranteed stay outside the
// budget (a capsule of any size reaching an empty queue never asks it, so a peer that reads gets
// every Offer however full the budget is), and the rest only while the sender's address (an IPv4
// address or an IPv6 /64) holds at most its share in all queues and all addresses together the
// budget's capacity. The
// sender pays, not the target: a host that floods fills its own share and no other, whichever
// peers it floods, so an honest peer whose path is slow keeps the Offers other hosts send it
// (within its own queue's bounds), and a host cannot use up the share of the address its targets
// sit behind. A capsule whose sender's share is taken is dropped as it arrives, without pushing
// out what is queued, and counted like any other loss of the queue.
// Runs under the mutex of the connection record that owns it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/bytes.hpp"
#include "common/ring_queue.hpp"
#include "common/socket_addr.hpp"
#include "common/source_budget.hpp"
#include "common/time.hpp"
#include "masque-proto/capsule.hpp"

namespace orvanta_p2p::server::connection {

// What a queue holds outside the budget: one capsule of the largest size, header included.
inline constexpr std::size_t kSignalBytesGuaranteed = masque_proto::MAX_CAPSULE_LEN;

// What the status report shows of a queue.
struct SignalSummary {
  std::size_t queued = 0;
  uint64_t dropped = 0;
  std::optional<common::Duration> oldest_age;
};

struct SignalQueueEntry {
  common::Instant queued_at;
  common::Bytes capsule;  // one complete capsule, written exactly as stored
  // Of its weight, what counts in its sender's share; given back when the capsule goes (written,
  // dropped or cleared), whoever holds it then.
  common::SourceCredit grant;
  // On the newest entry only: the weights of all entries, kept here rather than in the queue so
  // that the record of an idle connection holds no room for it.
  uint32_t total = 0;
};

class SignalQueue {
 public:
  static constexpr std::size_t MAX_ENTRIES = 100;
  // Sixteen of the largest capsules.
  static constexpr std::size_t MAX_BYTES = 1024 * 1024;

  // What a capsule counts for: the storage it keeps alive.
  static std::size_t weight(const common::Bytes& capsule) { return std::max(capsule.size(), capsule.storage_size()); }

  // Appends a capsule `sender` sent at the back: at the bounds the oldest entries are dropped
  // first. A capsule the queue's allowance and the sender's share of `budget` cannot hold is
  // dropped itself, and nothing gives way for it.
  void push_back(common::Bytes capsule, common::Instant now, common::SourceBudget& budget, const common::IpAddr& sender);
  // Puts a capsule at the front with a fresh stamp; at the bounds the newest entries are dropped
  // first. The writer puts back an entry it took with what it holds of the budget.
  void push_front(common::Bytes capsule, common::Instant now, common::SourceBudget& budget, const common::IpAddr& sender);
  void push_front(SignalQueueEntry entry, common::Instant now);
  // Counts one discarded capsule; the first one of the connection's life is logged.
  void note_dropped();
  // Whether a capsule of `weight` goes in without an entry giving way for it.
  bool has_room(std::size_t weight) const { return entries_.size() < MAX_ENTRIES && bytes() + weight <= MAX_BYTES; }

  // The oldest entry, taken out with its grant.
  std::optional<SignalQueueEntry> pop_front();
  const SignalQueueEntry* front() const { return entries_.empty() ? nullptr : &entries_.front(); }
  std::size_t len() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // The storage the entries hold (weights summed).
  std::size_t bytes() const { return entries_.empty() ? 0 : entries_.back().total; }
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
  // The grant a capsule of `weight` from `sender` needs beside what the queue's allowance takes
  // (the allowance counts all bytes queued now), or none when the sender's share cannot give it.
  std::optional<common::SourceCredit> grant_for(std::size_t weight, common::SourceBudget& budget,
                                                const common::IpAddr& sender) const;
  void drop_front();
  void drop_back();
  void put_front(SignalQueueEntry entry, common::Instant now);

  // Holds no memory on an idle connection (see release_idle).
  common::RingQueue<SignalQueueEntry> entries_;
  uint64_t dropped_ = 0;
};

}  // namespace orvanta_p2p::server::connection
