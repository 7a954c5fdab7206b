#pragma once
// Who holds the metrics listener's connection slots, so that no client can lock scrapes out.
//
// At most 16 connections are served at once, and at most 4 of them come from one source (an IPv4
// address, or an IPv6 /64, which one host commonly holds whole). A source's fifth connection takes
// the slot of its own connection that has waited longest for a request (else of its answer that
// has waited longest to be taken). Any other connection that finds the table full waits in a queue
// of at most 16, unread, and gets a slot as soon as one is free, or one of these may be taken:
// - one whose holder has had a fair time: it has waited for a request for kFairTime, or the writes
//   of its answer have stalled for kFairTime (a scraper sends its request at once and reads its
//   answer as it comes, even over a slow path);
// - one that waits for a request, from the source holding the most slots, when that source holds
//   at least two more than the queued connection's.
// The queue serves the connections whose sources hold the fewest slots first, then those whose
// sources opened the fewest connections lately, then the earliest; when it overflows, a
// connection of the source with the most in it goes, of those of the source that opened the most
// lately, then of the one holding the most slots, its latest. "Lately" is a count of each
// source's connections that halves every kRecentHalfLife: a scraper opens one every scrape
// interval, a flood several a second from each of its sources, so a scrape arriving at a queue
// that a flood from many sources keeps full pushes out one of theirs, not itself, and is served
// first. Sources that open connections no more often than the scraper rank with it or ahead: a
// flood from addresses each used that rarely (hundreds of them at the rate slots come free) can
// still crowd it out.
// So idle connections from any number of sources hold a slot for kFairTime at most once a scrape
// waits, a scrape that arrives holds its slot for that time, and one host holds at most 4 slots.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "common/socket_addr.hpp"
#include "common/time.hpp"

namespace orvanta_p2p::server::prometheus {

class ConnectionSlots {
 public:
  static constexpr std::size_t kMaxConnections = 16;
  static constexpr std::size_t kMaxPerSource = 4;
  static constexpr std::size_t kMaxQueued = 16;
  static constexpr common::Duration kFairTime = std::chrono::seconds(1);
  // How long a source's connections count as recent: their count halves in this time.
  static constexpr common::Duration kRecentHalfLife = std::chrono::seconds(16);
  // Sources whose recent connections are remembered; past it the half counting least are
  // forgotten (read as new), which only ever ranks a source better than it was.
  static constexpr std::size_t kRememberedSources = 1024;

  using SlotId = uint64_t;
  enum class Event : uint8_t {
    Served,   // a queued connection got a slot: it may read its request
    Dropped,  // its slot, or its place in the queue, went to another connection
  };
  // Called after the table was updated. It must not call back into the table.
  using Notify = std::function<void(Event)>;

  struct Admission {
    SlotId id = 0;
    bool served = false;  // else queued: `notify` tells what becomes of it
  };
  // A new connection from `source`. Connections that lose their slot or place to it have been
  // notified by the time this returns.
  Admission admit(const common::SocketAddr& source, common::Instant now, Notify notify);
  // The connection has a whole request and writes its answer.
  void request_received(SlotId id, common::Instant now);
  // The answer's write made progress.
  void wrote(SlotId id, common::Instant now);
  // The connection waits for its next request (kept alive after an answer).
  void awaiting_request(SlotId id, common::Instant now);
  // The connection ended, served or queued; its slot goes to a queued one. Nothing happens when
  // its slot or place was taken by another.
  void release(SlotId id, common::Instant now);
  // Gives queued connections the slots that are free or may be taken by `now`.
  void promote(common::Instant now);
  // When a slot may next be taken for a queued connection; none while the queue is empty.
  std::optional<common::Instant> next_promotion() const;

  std::size_t size() const { return served_.size(); }
  std::size_t queued() const { return queued_.size(); }
  // The recent connections of the source of `addr` at `now`, as the queue ranks it, and the
  // number of sources remembered.
  double recent_from(const common::SocketAddr& addr, common::Instant now) const {
    return recent_from_source(addr.ip.source_network(), now);
  }
  std::size_t remembered_sources() const { return recent_.size(); }

 private:
  struct Slot {
    SlotId id = 0;
    common::IpAddr source;    // the source as counted: IPv4 address, or IPv6 /64
    bool answering = false;   // its answer is being written; else it waits for a request
    common::Instant since{};  // when it began to wait, or its answer last made progress
    Notify notify;
  };
  // Connections of a source, counted as they arrive; `count` as of `at`.
  struct Recent {
    double count = 0;
    common::Instant at{};
  };
  std::size_t served_from(const common::IpAddr& source) const;
  double recent_from_source(const common::IpAddr& source, common::Instant now) const;
  void count_arrival(const common::IpAddr& source, common::Instant now);
  // A slot the queued `candidate` may have now, or none.
  Slot* slot_for(const Slot& candidate, common::Instant now);
  void mark(SlotId id, bool answering, common::Instant now);
  // The same; `admitting`, a connection being admitted, is not notified of its slot.
  void promote(common::Instant now, SlotId admitting);
  void trim_queue(common::Instant now);

  std::vector<Slot> served_;  // at most kMaxConnections
  std::vector<Slot> queued_;  // in arrival order, at most kMaxQueued
  boost::unordered_flat_map<common::IpAddr, Recent, common::IpAddrHash> recent_;  // at most kRememberedSources
  SlotId next_id_ = 1;
};

}  // namespace orvanta_p2p::server::prometheus
