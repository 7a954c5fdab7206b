#pragma once
// How often the process's UDP sockets found a backlog: receives that returned datagrams, and
// those of them that filled every slot of a batch of at least `kBacklogBatch`, so that the queue
// held a batch or more when its reader came. A reader that keeps up finds a few datagrams each
// time; one that falls behind keeps finding full batches (and then full receive buffers). A load
// watch reads these to tell a thread that is busy because batching made it cheap from one that
// cannot keep up.
#include <cstddef>
#include <cstdint>

namespace velk_udp {

inline constexpr std::size_t kBacklogBatch = 16;

struct ReceiveBacklog {
  uint64_t receives = 0;  // that returned at least one datagram
  uint64_t full = 0;      // of them, with every slot of a batch of `kBacklogBatch` or more filled
};

// Totals since the process started (relaxed counters, shared by every thread).
ReceiveBacklog receive_backlog();

// Counts one receive of `got` datagrams into `room` slots.
void note_receive(std::size_t got, std::size_t room);

}  // namespace velk_udp
