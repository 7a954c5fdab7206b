#pragma once
// How often the process's UDP sockets found a backlog: receives that returned datagrams, and
// those of them that filled every slot of a batch of at least `kBacklogBatch`, so that the queue
// held a batch or more when its reader came. A reader that keeps up finds a few datagrams each
// time; one that falls behind keeps finding full batches (and then full receive buffers). A load
// watch reads these to tell a thread that is busy because batching made it cheap from one that
// cannot keep up.
//
// Full batches alone do not tell it apart from a thread that batching made cheap: once one thread
// is nearly always busy it finds a batch's worth queued at many receives, and keeps up all the
// same. A thread that falls behind leaves datagrams waiting for it, so a receive that fills its
// batch also looks at how long ago the kernel queued its first datagram: `deep` counts those that
// found it queued `kDeepQueueAge` or more ago. One clock read per full receive, no system call.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "velk-udp/transmit.hpp"

namespace velk_udp {

inline constexpr std::size_t kBacklogBatch = 16;
inline constexpr std::chrono::milliseconds kDeepQueueAge{4};

struct ReceiveBacklog {
  uint64_t receives = 0;  // that returned at least one datagram
  uint64_t full = 0;      // of them, with every slot of a batch of `kBacklogBatch` or more filled
  uint64_t deep = 0;      // of the full ones, those whose first datagram waited `kDeepQueueAge` or more
};

// Totals since the process started (relaxed counters, shared by every thread).
ReceiveBacklog receive_backlog();

// Whether a receive of `got` datagrams into `room` slots filled a batch (and so counts as full).
bool fills_batch(std::size_t got, std::size_t room);

// Counts one receive of `got` datagrams into `room` slots; `deep`: a full one found its first
// datagram queued long ago (see `queued_long_ago`).
void note_receive(std::size_t got, std::size_t room, bool deep = false);

// Whether a datagram the kernel queued at `queued` (its receive timestamp) waited `kDeepQueueAge`
// or more by `now`, both on the real-time clock. Without a timestamp it counts as waiting long:
// a full batch then reads as a backlog, as if its age were not asked.
bool queued_long_ago(const std::optional<RecvTimestamp>& queued, RecvTimestamp now);

// The real-time clock, as receive timestamps read it.
RecvTimestamp realtime_now();

}  // namespace velk_udp
