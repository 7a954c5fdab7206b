#pragma once
// Gives the heap's free pages back to the system once connections went quiet. What a busy
// connection grew (rings of packets in flight, queues, buffers) and gave back when it went quiet
// leaves holes among the blocks of records that live on; glibc keeps those pages resident until
// malloc_trim returns every free page, wherever it lies. A trim walks every arena under its lock,
// so a process trims at most once per `kTrimInterval`, however many connections go quiet.
#include "common/time.hpp"

namespace common {

inline constexpr Duration kTrimInterval = std::chrono::seconds(1);

// Trims the heap unless the process did within the last `kTrimInterval`; true when it did. Call
// it without holding a lock: the trim takes the allocator's.
bool trim_heap();

}  // namespace common
