#pragma once
// Floating-point to integer conversions that never reach undefined behaviour: the value is
// truncated toward zero, NaN becomes 0 and anything outside the target range becomes the
// nearest bound. Congestion and pacing arithmetic runs in double precision on values that can
// be infinite (a zero RTT) or far beyond 64 bits (a huge window), so a plain cast is not safe.
#include <cmath>
#include <concepts>
#include <limits>

namespace common {

template <std::integral To>
constexpr To saturating_cast(double x) {
  if (x != x) return 0;  // NaN
  // The bounds as doubles: min is exact (0 or -2^(n-1)); max + 1 is exact (2^n or 2^(n-1)).
  constexpr double lo = static_cast<double>(std::numeric_limits<To>::min());
  constexpr double hi_excl = static_cast<double>(std::numeric_limits<To>::max() / 2 + 1) * 2.0;
  if (x <= lo) return std::numeric_limits<To>::min();
  if (x >= hi_excl) return std::numeric_limits<To>::max();
  return static_cast<To>(x);
}

// Rounds half away from zero, then converts as `saturating_cast` does.
template <std::integral To>
To saturating_round(double x) {
  return saturating_cast<To>(std::round(x));
}

}  // namespace common
