#pragma once
// Who holds the metrics listener's connection slots, so that no client can lock scrapes out.
//
// At most 16 connections are served at once, and at most 4 of them come from one source (an IPv4
// address, or an IPv6 /64, which one host commonly holds whole). Who gives way is decided by what
// each client has sent, never by its address: a scraper sends its whole request at once, while
// connections held to crowd it out send nothing, or never finish a request (a whole one is
// answered at once, and without the token refused). Bytes that wait unread count as sent.
// Every holder keeps its slot for kFairTime: from getting it, from the start of its latest request
// or its last answer, or from the last progress of its answer's writes (an answer that the client
// goes on reading keeps its slot). A source's fifth connection takes the slot of its own that goes
// first (below), with that slot's time, so that reconnecting buys a source nothing. Any other that
// finds the table full waits in a queue of at most 16 (the first bytes of its request are read
// meanwhile) until a slot is free or a holder has had its time:
// - while any holder has sent nothing, only the one silent longest may go;
// - else the one longest at it of those that have had their time, one that has sent bytes before
//   one answering a whole request.
// The queue serves those that have sent a whole request first, then those that have sent bytes,
// then the rest; of those, the sources with the fewest connections held and queued first, then the
// earliest. When it overflows, the queued connection that has sent least goes, never the one
// arriving (it has had no time to send anything): of those that sent nothing, one of the source
// with the most such held and queued (so that a scrape in progress does not count against its
// source's next), else one of the source with the most held and queued; the one silent, or quiet,
// longest.
// So a scrape gets a slot within kFairTime of its request, whatever the number of connections that
// send nothing, their sources and their rate; a kept-alive scraper keeps its slot between scrapes
// while any holder has sent nothing; a request that arrives late keeps its slot, and its place in
// the queue while other sources hold and queue more. Only clients that send bytes themselves, from
// many sources, can keep a scrape out (the README gives what that takes).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "common/socket_addr.hpp"
#include "common/time.hpp"

namespace orvanta_p2p::server::prometheus {

class ConnectionSlots {
 public:
  static constexpr std::size_t kMaxConnections = 16;
  static constexpr std::size_t kMaxPerSource = 4;
  static constexpr std::size_t kMaxQueued = 16;
  static constexpr common::Duration kFairTime = std::chrono::seconds(1);

  using SlotId = uint64_t;
  enum class Event : uint8_t {
    Served,   // a queued connection got a slot: it may read its request
    Dropped,  // its slot, or its place in the queue, went to another connection
  };
  // Called after the table was updated. It must not call back into the table.
  using Notify = std::function<void(Event)>;

  // Whether bytes from the connection wait unread: asked before a connection that seems to have
  // sent nothing loses its slot or place, so that what its client sent counts before the listener
  // has read it.
  using Waiting = std::function<bool()>;

  struct Admission {
    SlotId id = 0;
    bool served = false;  // else queued: `notify` tells what becomes of it
  };
  // A new connection from `source`. Connections that lose their slot or place to it have been
  // notified by the time this returns.
  Admission admit(const common::SocketAddr& source, common::Instant now, Notify notify, Waiting waiting = {});
  // Bytes came from the connection: the first of a request.
  void heard(SlotId id, common::Instant now);
  // The connection's request is whole; a holder writes its answer.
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
  // When a slot may next be taken for a queued connection; none while no queued one could have it.
  std::optional<common::Instant> next_promotion() const;

  std::size_t size() const { return served_.size(); }
  std::size_t queued() const { return queued_.size(); }

 private:
  // What a connection's client has sent, least first: the order in which holders give way.
  enum class Sent : uint8_t {
    Nothing,
    Bytes,    // a request not yet whole, or, kept alive, none since its last answer
    Request,  // a whole request: a holder writes its answer
  };
  struct Slot {
    SlotId id = 0;
    common::IpAddr source;  // the source as counted: IPv4 address, or IPv6 /64
    Sent sent = Sent::Nothing;
    // Whence its fair time runs (above); in the queue, when it arrived or last sent more.
    common::Instant since{};
    Notify notify;
    Waiting waiting;
  };
  std::size_t served_from(const common::IpAddr& source) const;
  std::size_t held_and_queued(const common::IpAddr& source) const;
  // The index of the holder that has sent nothing for longest, if any.
  std::optional<std::size_t> silent_longest() const;
  // The queued connection to serve next, of those whose source may hold another slot.
  std::vector<Slot>::const_iterator next_queued() const;
  // The slot that may be taken for a queued connection now, or none.
  Slot* slot_to_take(common::Instant now);
  // The connection, holding a slot or queued; null when its slot or place went to another.
  Slot* find(SlotId id);
  // Whether `s` has sent nothing, asking `waiting` first.
  static bool sent_nothing(Slot& s, common::Instant now);
  // The same; `admitting`, a connection being admitted, is not notified of its slot.
  void promote(common::Instant now, SlotId admitting);
  void trim_queue(SlotId arriving, common::Instant now);

  std::vector<Slot> served_;  // at most kMaxConnections
  std::vector<Slot> queued_;  // in arrival order, at most kMaxQueued
  SlotId next_id_ = 1;
};

}  // namespace orvanta_p2p::server::prometheus
