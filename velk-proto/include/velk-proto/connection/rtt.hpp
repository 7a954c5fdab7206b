#pragma once
// Round-trip estimate of one path, smoothed in the manner of RFC 9002 section 5, and the checked
// duration arithmetic the probe-timeout computations share.
#include <optional>
#include <string>

#include "common/time.hpp"

namespace velk_proto::connection {

using common::Duration;
using common::Instant;

// Arithmetic on our own durations: an overflow is a broken invariant, never a peer's doing
// (peer-supplied delays are capped before they get here).
Duration checked_add(Duration a, Duration b);          // "overflow when adding durations"
Duration checked_mul(Duration a, uint64_t k);          // "overflow when multiplying duration by scalar"
Instant checked_add(Instant t, Duration d);            // "overflow when adding duration to instant"

struct RttEstimator {
  std::optional<Duration> smoothed;  // absent until the first sample
  Duration latest{};
  Duration var{};
  Duration min{};

  // The estimate before any sample: latest = min = initial, variation half of it.
  explicit RttEstimator(Duration initial_rtt)
      : latest(initial_rtt), var(initial_rtt / 2), min(initial_rtt) {}

  // The smoothed RTT, or the latest sample before the first one.
  Duration get() const { return smoothed ? *smoothed : latest; }
  // Probe-timeout base before any ACK delay: get + max(4 var, 1 ms).
  Duration pto_base() const;
  // One sample with the ACK delay the peer reported for it.
  void update(Duration ack_delay, Duration sample);
  // A round trip measured by path validation, used while there is no smoothed value yet.
  void seed(Duration round_trip);

  std::string debug() const;
};

}  // namespace velk_proto::connection
