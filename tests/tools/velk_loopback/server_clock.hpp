#pragma once
// Time spent inside the server side, read without a system call: the CPU's time-stamp counter
// where there is one (a few dozen cycles per read), else CLOCK_MONOTONIC through the vDSO. A
// clock_gettime(CLOCK_THREAD_CPUTIME_ID) around every server call is a system call on each side
// and would cost as much as the server work it measures.
//
// The counter measures elapsed time, not CPU time: a call preempted by the scheduler counts the
// time it waited. Server calls last microseconds, so that is rare; comparisons take several runs.
#include <time.h>

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace velk_loopback {

inline uint64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}

inline uint64_t server_ticks() {
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  return monotonic_ns();
#endif
}

// Nanoseconds per tick, measured against CLOCK_MONOTONIC over the life of the process so far
// (at least 20 ms of it), so the conversion sharpens as a run goes on.
double ns_per_tick();

inline uint64_t ticks_to_ns(uint64_t ticks) { return uint64_t(double(ticks) * ns_per_tick()); }

// Adds the ticks of a scope to a counter and counts the scope.
struct ServerScope {
  uint64_t& total;
  uint64_t& scopes;
  uint64_t start;
  ServerScope(uint64_t& t, uint64_t& n) : total(t), scopes(n), start(server_ticks()) {}
  ~ServerScope() {
    total += server_ticks() - start;
    ++scopes;
  }
  ServerScope(const ServerScope&) = delete;
  ServerScope& operator=(const ServerScope&) = delete;
};

// What one `ServerScope` adds to the measured figure, in nanoseconds: the timestamps it takes
// and the bookkeeping, measured here on empty scopes.
double scope_overhead_ns();

}  // namespace velk_loopback
