#pragma once
// The encoded capsules waiting for one peer's /signal stream: the ObservedAddress capsule of a
// newly opened channel and the Offers and Answers other peers send it. Bounded, so that a peer
// that does not read its channel cannot make the super peer hold a backlog for it.
//
// A queue within its allowance (the way of a peer that reads) takes capsules as they come: while
// it holds at most kSignalBytesGuaranteed bytes and fewer than OWN_ENTRIES capsules, a capsule is
// the queue's own, no sender is looked at and no budget asked. A capsule that arrives beyond that
// counts, whole, against its sender's source (an IPv4 address or an IPv6 /64): only then does the
// queue keep books (what each source holds of it), and what the capsules hold counts in the
// server's signal budget (handed to each push), in which a source holds at most its share over all
// queues and all together the budget's capacity. The sender pays, not the target: a host
// that floods peers that never read (its own, since keys cost nothing) fills its own share and no
// other. A capsule whose sender's share is used up is dropped as it arrives, pushing nothing out.
//
// Bounds: MAX_ENTRIES capsules and MAX_BYTES of their storage. The queue's own capsules never give
// way (they are fewer than half the count and one largest capsule at most, so that senders always
// meet senders at a bound). At a bound the source that holds most of what ran out gives way, its
// oldest capsule first: when no entry is free, the source with most entries; when the arriving
// capsule's bytes do not fit, the source with most bytes. So many small capsules from many
// sources fill the count, not the bytes, and a sender of one large Offer holds one entry of it;
// a few large capsules fill the bytes, and a sender of small ones holds little of them. When the
// arriving capsule fits neither, the larger of a source's two parts decides, so that whoever
// holds most of either pays first; the capsule that goes frees an entry, and from then on only the
// bytes decide. The arriving capsule counts with its sender's, so one whose sender would hold
// most is dropped itself, pushing nothing out; among sources holding as much, the oldest capsule
// goes. A host that knows a peer's key and floods it loses its own Offers: a sender that holds
// less of what ran out loses none, and its capsules keep their order. Every loss is counted, and
// the first of a connection logged once with the bound that was hit, the queue's length and
// whose capsule went to whom.
//
// Runs under the mutex of the connection record that owns it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/boxed_optional.hpp"
#include "common/bytes.hpp"
#include "common/ring_queue.hpp"
#include "common/socket_addr.hpp"
#include "common/source_budget.hpp"
#include "common/time.hpp"
#include "masque-proto/capsule.hpp"
#include "orvanta-p2p-proto/pub_key.hpp"

namespace orvanta_p2p::server::connection {

// What a queue holds as its own, outside the budget: one capsule of the largest size, header
// included.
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
  // On the newest entry only: the weights of all entries, kept here rather than in the queue so
  // that the record of an idle connection holds no room for it.
  uint32_t total = 0;
  // The source its weight counts against, as its place in the queue's books plus one; 0: one of
  // the queue's own, counted against no one.
  uint8_t sender = 0;
};

// One source whose capsules count against it, in a queue's books.
struct SignalSender {
  common::IpAddr source;  // as counted (`IpAddr::source_network`)
  // The weights of its capsules in the queue, taken from its share; each goes back as its
  // capsule leaves the queue (written, dropped or cleared).
  common::SourceCredit credit;
  uint32_t entries = 0;  // its capsules in the queue; none: the place is free
};

// What a queue keeps once a capsule has come beyond its own part: its senders (at most one a
// counted capsule, and the places are used again), and its losses, which outlive them.
struct SignalBooks {
  std::vector<SignalSender> senders;
  uint64_t dropped = 0;
};

// The bound that made a capsule go; Both: the arriving capsule fitted neither.
enum class SignalBound : uint8_t { Entries, Bytes, Both, Share };
std::string_view to_string(SignalBound b);

class SignalQueue {
 public:
  static constexpr std::size_t MAX_ENTRIES = 200;
  // A queue holding fewer (and at most kSignalBytesGuaranteed) takes the next capsule as its own.
  static constexpr std::size_t OWN_ENTRIES = MAX_ENTRIES / 2;
  // Sixteen of the largest capsules.
  static constexpr std::size_t MAX_BYTES = 1024 * 1024;

  // What a capsule counts for: the storage it keeps alive.
  static std::size_t weight(const common::Bytes& capsule) { return std::max(capsule.size(), capsule.storage_size()); }

  // Appends a capsule from the connection at `sender` to the peer `to` (named in the line of the
  // first loss). At a bound, what holds most gives way (see above); a capsule whose sender's
  // share of `budget` cannot hold it, or that would hold most itself, is dropped. The budget is
  // looked at only beyond the queue's own part, and must outlive the queue's capsules.
  void push_back(common::Bytes capsule, common::Instant now, common::SourceBudget& budget,
                 const common::IpAddr& sender, const orvanta_p2p_proto::PubKey& to) {
    const std::size_t total = bytes() + weight(capsule);
    if (total <= kSignalBytesGuaranteed && entries_.size() < OWN_ENTRIES) {
      entries_.push_back(SignalQueueEntry{now, std::move(capsule), uint32_t(total), 0});
      return;
    }
    push_counted(std::move(capsule), now, budget, sender, to);
  }
  // Whether a capsule of `weight` goes in without an entry giving way for it.
  bool has_room(std::size_t weight) const { return entries_.size() < MAX_ENTRIES && bytes() + weight <= MAX_BYTES; }

  // The oldest entry, taken out; what it held of the budget goes back.
  std::optional<SignalQueueEntry> pop_front();
  const SignalQueueEntry* front() const { return entries_.empty() ? nullptr : &entries_.front(); }
  std::size_t len() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // The storage the entries hold (weights summed).
  std::size_t bytes() const { return entries_.empty() ? 0 : entries_.back().total; }
  // Capsules discarded since the record was built; emptying the queue does not reset it.
  uint64_t dropped() const { return books_ ? books_->dropped : 0; }
  // How long the oldest entry has waited (zero when the clock reads earlier); none when empty.
  std::optional<common::Duration> front_age(common::Instant now) const;
  SignalSummary summary(common::Instant now) const { return SignalSummary{len(), dropped(), front_age(now)}; }
  // When the signal stream is dropped: every entry goes, and what they held of the budget.
  void clear();
  // When the connection has been idle for a while: an empty queue gives its blocks back (its
  // books too, unless they hold a count of losses). Until then it keeps them, so that capsules
  // passing one by one cost no allocation each.
  void release_idle();
  const common::RingQueue<SignalQueueEntry>& entries() const { return entries_; }
  // What a source holds of the queue: its entries and their weights (none while it holds none).
  std::size_t entries_of(const common::IpAddr& source) const;
  std::size_t bytes_of(const common::IpAddr& source) const;

 private:
  // A capsule beyond the queue's own part.
  [[gnu::noinline]] void push_counted(common::Bytes capsule, common::Instant now, common::SourceBudget& budget,
                                      const common::IpAddr& sender, const orvanta_p2p_proto::PubKey& to);
  // The place of `source` in the books (plus one), made or reused, counting in `budget`, when it
  // has none.
  uint8_t sender_place(common::SourceBudget& budget, const common::IpAddr& source);
  const SignalSender* find(const common::IpAddr& source) const;
  // The index of the entry that gives way at `bound` for a capsule of `place` whose weight its
  // credit holds already, or none when that capsule's sender holds most itself.
  std::optional<std::size_t> giving_way(uint8_t place, SignalBound bound) const;
  // An entry of `weight` leaves: its sender, if it has one, holds that much less.
  void uncount(const SignalQueueEntry& e, std::size_t weight);
  // Removes entry `i`, keeping the weights' sum on the newest.
  void remove(std::size_t i);
  // Counts one discarded capsule of `source` for the peer `to`, lost to `bound`; the connection's
  // first is logged.
  void note_dropped(SignalBound bound, const common::Bytes& capsule, const common::IpAddr& source,
                    const orvanta_p2p_proto::PubKey& to);

  // Holds no memory on an idle connection (see release_idle).
  common::RingQueue<SignalQueueEntry> entries_;
  common::BoxedOptional<SignalBooks> books_;
};

}  // namespace orvanta_p2p::server::connection
