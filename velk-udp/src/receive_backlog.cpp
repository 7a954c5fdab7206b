#include "velk-udp/receive_backlog.hpp"

#include <atomic>

namespace velk_udp {

namespace {
// Apart, so that the two counters do not bounce one cache line between them.
alignas(64) std::atomic<uint64_t> g_receives{0};
alignas(64) std::atomic<uint64_t> g_full{0};
}  // namespace

ReceiveBacklog receive_backlog() {
  return ReceiveBacklog{g_receives.load(std::memory_order_relaxed), g_full.load(std::memory_order_relaxed)};
}

void note_receive(std::size_t got, std::size_t room) {
  if (got == 0) return;
  g_receives.fetch_add(1, std::memory_order_relaxed);
  if (room >= kBacklogBatch && got >= room) g_full.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace velk_udp
