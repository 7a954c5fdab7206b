#pragma once
#include <chrono>
#include <cstdint>
#include <limits>

namespace common {

using Duration = std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

// A monotonic instant. The protocol core never reads a clock: callers pass `Instant` values in.
struct Instant {
  Clock::time_point tp{};

  static Instant now() { return Instant{Clock::now()}; }
  // Test helper: an instant a fixed offset from an arbitrary origin.
  static constexpr Instant from_nanos(int64_t ns) { return Instant{Clock::time_point{Duration{ns}}}; }

  constexpr Instant operator+(Duration d) const { return Instant{tp + d}; }
  constexpr Instant operator-(Duration d) const { return Instant{tp - d}; }
  constexpr Duration operator-(Instant o) const { return tp - o.tp; }
  constexpr Instant& operator+=(Duration d) { tp += d; return *this; }
  constexpr auto operator<=>(const Instant&) const = default;
  // Time elapsed since `earlier`, zero when `earlier` is in the future.
  constexpr Duration saturating_since(Instant earlier) const {
    return tp > earlier.tp ? tp - earlier.tp : Duration::zero();
  }
};

// Saturating arithmetic for durations that come from peers.
constexpr Duration saturating_add(Duration a, Duration b) {
  using R = Duration::rep;
  R x = a.count(), y = b.count(), r;
  if (__builtin_add_overflow(x, y, &r)) return y > 0 ? Duration::max() : Duration::min();
  return Duration{r};
}
constexpr Duration saturating_mul(Duration a, int64_t k) {
  Duration::rep r;
  if (__builtin_mul_overflow(a.count(), k, &r)) return (a.count() < 0) != (k < 0) ? Duration::min() : Duration::max();
  return Duration{r};
}
constexpr Duration micros_saturating(uint64_t us) {
  constexpr uint64_t lim = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 1000;
  return us > lim ? Duration::max() : Duration{static_cast<int64_t>(us) * 1000};
}
constexpr Duration millis_saturating(uint64_t ms) {
  constexpr uint64_t lim = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 1000000;
  return ms > lim ? Duration::max() : Duration{static_cast<int64_t>(ms) * 1000000};
}
// now + d, or the far future when that would overflow: a deadline that never fires. Inline: a
// connection's idle timer is set again for every received packet.
constexpr Instant saturating_deadline(Instant now, Duration d) {
  const auto since_epoch = now.tp.time_since_epoch();
  if (d > Duration::zero() && since_epoch > Duration::max() - d) return Instant::from_nanos(Duration::max().count());
  return now + d;
}

}  // namespace common
