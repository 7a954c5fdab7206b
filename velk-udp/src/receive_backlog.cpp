#include "velk-udp/receive_backlog.hpp"

#include <time.h>

#include <atomic>

namespace velk_udp {

namespace {
// Apart, so that the counters do not bounce one cache line between them.
alignas(64) std::atomic<uint64_t> g_receives{0};
alignas(64) std::atomic<uint64_t> g_full{0};
alignas(64) std::atomic<uint64_t> g_deep{0};
}  // namespace

ReceiveBacklog receive_backlog() {
  return ReceiveBacklog{g_receives.load(std::memory_order_relaxed), g_full.load(std::memory_order_relaxed),
                        g_deep.load(std::memory_order_relaxed)};
}

bool fills_batch(std::size_t got, std::size_t room) { return room >= kBacklogBatch && got >= room; }

void note_receive(std::size_t got, std::size_t room, bool deep) {
  if (got == 0) return;
  g_receives.fetch_add(1, std::memory_order_relaxed);
  if (!fills_batch(got, room)) return;
  g_full.fetch_add(1, std::memory_order_relaxed);
  if (deep) g_deep.fetch_add(1, std::memory_order_relaxed);
}

bool queued_long_ago(const std::optional<RecvTimestamp>& queued, RecvTimestamp now) {
  if (!queued) return true;
  const auto at = [](const RecvTimestamp& t) {
    return std::chrono::seconds(t.seconds) + std::chrono::nanoseconds(t.nanos);
  };
  // A timestamp ahead of the clock (stepped back meanwhile) is no wait at all.
  return at(now) >= at(*queued) + kDeepQueueAge;
}

RecvTimestamp realtime_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return RecvTimestamp{uint64_t(ts.tv_sec), uint32_t(ts.tv_nsec)};
}

}  // namespace velk_udp
