#pragma once
// Counter arithmetic that stops at the ends of the range instead of wrapping: peer-driven sums
// (windows, offsets, byte counts) must never turn small by overflowing.
#include <cstdint>
#include <limits>

namespace velk_proto::connection {

inline uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

inline uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace velk_proto::connection
