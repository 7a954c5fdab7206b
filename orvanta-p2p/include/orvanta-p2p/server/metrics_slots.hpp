#pragma once
// Who holds the metrics listener's connection slots, so that no client can lock scrapes out.
//
// At most 16 connections are open at once, and at most 4 of them come from one source (an IPv4
// address, or an IPv6 /64, which one host commonly holds whole). A new connection that finds its
// source's share, or the whole table, full takes the slot of the connection there that has waited
// longest for a request (silent since its accept, or idle since its last answer); when none
// waits for one, that of the connection whose answer has waited longest for the client to take
// it (a client that stops reading stalls the answer's write). So connections that send nothing,
// or never read what they asked for, hold slots only until newer ones need them, and never more
// than 4 from one source.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/socket_addr.hpp"

namespace orvanta_p2p::server::prometheus {

class ConnectionSlots {
 public:
  static constexpr std::size_t kMaxConnections = 16;
  static constexpr std::size_t kMaxPerSource = 4;

  using SlotId = uint64_t;

  // A slot for a new connection from `source`, which waits for its first request. When the slot
  // was taken from another connection, that one's `drop` has been called (after the table was
  // updated) by the time this returns.
  SlotId admit(const common::SocketAddr& source, std::function<void()> drop);
  // The connection has a whole request and writes its answer: its slot goes only after those of
  // the connections that wait for a request.
  void request_received(SlotId id);
  // The connection waits for its next request (kept alive after an answer).
  void awaiting_request(SlotId id);
  // The connection ended. Nothing happens when its slot was taken by a newer one.
  void release(SlotId id);

  std::size_t size() const { return slots_.size(); }

 private:
  struct Slot {
    SlotId id = 0;
    common::IpAddr source;  // the source as counted: IPv4 address, or IPv6 /64
    bool answering = false;  // its answer is being written; else it waits for a request
    uint64_t since = 0;      // when it began to answer or to wait, as a sequence number
    std::function<void()> drop;
  };
  // Its state from now on (nothing when its slot went to a newer connection).
  void mark(SlotId id, bool answering);

  std::vector<Slot> slots_;  // at most kMaxConnections
  SlotId next_id_ = 1;
  uint64_t next_seq_ = 1;
};

}  // namespace orvanta_p2p::server::prometheus
