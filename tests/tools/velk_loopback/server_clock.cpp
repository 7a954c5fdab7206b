/*
 * Converts ticks to nanoseconds by setting both clocks against readings taken at static
 * initialization, and measures the cost of an empty ServerScope once, on first use.
 */
#include "server_clock.hpp"

#include <algorithm>

namespace velk_loopback {

namespace {

struct Origin {
  uint64_t ns = monotonic_ns();
  uint64_t ticks = server_ticks();
};
const Origin g_origin;

}  // namespace

double ns_per_tick() {
#if defined(__x86_64__) || defined(__i386__)
  // An early caller spins until 20 ms have passed since g_origin, so that reading errors stay
  // small against the interval.
  uint64_t ns = monotonic_ns();
  while (ns - g_origin.ns < 20'000'000) ns = monotonic_ns();
  const uint64_t ticks = server_ticks();
  return ticks > g_origin.ticks ? double(ns - g_origin.ns) / double(ticks - g_origin.ticks) : 1.0;
#else
  return 1.0;
#endif
}

double scope_overhead_ns() {
  // The cheapest of several batches: what a scope costs when the machine does not interrupt.
  static const double overhead = [] {
    constexpr int kBatches = 50, kScopes = 10000;
    uint64_t best = UINT64_MAX;
    for (int b = 0; b < kBatches; ++b) {
      uint64_t total = 0, scopes = 0;
      const uint64_t start = server_ticks();
      for (int i = 0; i < kScopes; ++i) {
        ServerScope s(total, scopes);
        // Keeps the compiler from folding the empty scopes together.
        asm volatile("" ::: "memory");
      }
      best = std::min(best, server_ticks() - start);
    }
    return double(best) * ns_per_tick() / kScopes;
  }();
  return overhead;
}

}  // namespace velk_loopback
