#include "common/heap_trim.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdint>

namespace common {

bool trim_heap() {
  // The earliest time of the next trim, in steady-clock nanoseconds; one caller claims each.
  static std::atomic<int64_t> next_ns{0};
  const int64_t now = std::chrono::duration_cast<Duration>(Clock::now().time_since_epoch()).count();
  int64_t due = next_ns.load(std::memory_order_relaxed);
  if (now < due) return false;
  if (!next_ns.compare_exchange_strong(due, now + kTrimInterval.count(), std::memory_order_relaxed)) return false;
  ::malloc_trim(0);
  return true;
}

}  // namespace common
