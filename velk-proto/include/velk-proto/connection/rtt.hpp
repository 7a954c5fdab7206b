#pragma once
// Round-trip estimate of one path, smoothed in the manner of RFC 9002 section 5, and the checked
// duration arithmetic the probe-timeout computations share.
#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "common/fatal.hpp"
#include "common/time.hpp"
#include "common/slim_optional.hpp"

namespace velk_proto::connection {

using common::Duration;
using common::Instant;

// Arithmetic on our own durations: an overflow is a broken invariant, never a peer's doing
// (peer-supplied delays are capped before they get here). Inline: the timers of every received
// and sent packet go through them.
inline Duration checked_add(Duration a, Duration b) {  // "overflow when adding durations"
  Duration::rep r;
  if (__builtin_add_overflow(a.count(), b.count(), &r)) [[unlikely]]
    common::fatal("overflow when adding durations");
  return Duration{r};
}
inline Duration checked_mul(Duration a, uint64_t k) {  // "overflow when multiplying duration by scalar"
  Duration::rep r;
  if (k > uint64_t(std::numeric_limits<Duration::rep>::max()) ||
      __builtin_mul_overflow(a.count(), static_cast<Duration::rep>(k), &r)) [[unlikely]]
    common::fatal("overflow when multiplying duration by scalar");
  return Duration{r};
}
inline Instant checked_add(Instant t, Duration d) {  // "overflow when adding duration to instant"
  Duration::rep r;
  if (__builtin_add_overflow(t.tp.time_since_epoch().count(), d.count(), &r)) [[unlikely]]
    common::fatal("overflow when adding duration to instant");
  return Instant{common::Clock::time_point{Duration{r}}};
}

struct RttEstimator {
  common::SlimOptional<Duration> smoothed;  // absent until the first sample
  Duration latest{};
  Duration var{};
  Duration min{};

  // The estimate before any sample: latest = min = initial, variation half of it.
  explicit RttEstimator(Duration initial_rtt)
      : latest(initial_rtt), var(initial_rtt / 2), min(initial_rtt) {}

  // The smoothed RTT, or the latest sample before the first one.
  Duration get() const { return smoothed ? *smoothed : latest; }
  // Probe-timeout base before any ACK delay: get + max(4 var, 1 ms).
  Duration pto_base() const {
    return checked_add(get(), std::max(checked_mul(var, 4), Duration{std::chrono::milliseconds(1)}));
  }
  // One sample with the ACK delay the peer reported for it.
  void update(Duration ack_delay, Duration sample);
  // A round trip measured by path validation, used while there is no smoothed value yet.
  void seed(Duration round_trip);

  std::string debug() const;
};

}  // namespace velk_proto::connection
