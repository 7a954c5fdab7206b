#pragma once
// Token-bucket pacer: spreads a congestion window over the round-trip time (refilled at 1.25
// windows per RTT) so that a path never sends a whole window in one burst.
#include <cstdint>
#include <optional>

#include "common/time.hpp"
#include "velk-proto/connection/congestion.hpp"
#include "common/slim_optional.hpp"

namespace velk_proto::connection {

using common::Duration;
using common::Instant;

class Pacer {
 public:
  Pacer(Duration rtt, uint64_t window, uint16_t mtu, Instant now, std::optional<uint64_t> max_rate);

  // Bucket size for a window, RTT and MTU: min(clamp(w·2ms/rtt, 10·MTU, 256·MTU), max(w·10ms/rtt, MTU)).
  static uint64_t optimal_capacity(uint64_t window, Duration rtt, uint16_t mtu);
  // A window capped by a maximum pacing rate: min(w, max(1, round(rtt·rate/1.25))).
  static uint64_t cap_window(uint64_t window, Duration rtt, uint64_t max_rate);

  // How long to wait before sending `bytes`; none means now. `rtt` is the path's RttEstimator::get,
  // `metrics` its controller's, `mtu` its current MTU.
  // Inline for the common answer: the bucket holds `bytes` and nothing it was sized from moved.
  std::optional<Duration> delay(Duration rtt, const ControllerMetrics& metrics, uint16_t mtu, uint64_t bytes,
                                Instant now) {
    if (bytes <= tokens_ && !max_rate_ && metrics.congestion_window == last_window_ && mtu == last_mtu_ &&
        !metrics.pacer_capacity && !metrics.pacing_rate)
      return std::nullopt;
    return refill_delay(rtt, metrics, mtu, bytes, now);
  }
  // The transmit side spends tokens for what it sent.
  void on_transmit(uint64_t bytes) { tokens_ = bytes >= tokens_ ? 0 : tokens_ - bytes; }

  uint64_t capacity() const { return capacity_; }
  uint64_t tokens() const { return tokens_; }
  std::optional<uint64_t> max_rate() const { return max_rate_; }
  Instant prev() const { return prev_; }

 private:
  // Every other case: the bucket resized, refilled for the time passed, and the wait for the rest.
  std::optional<Duration> refill_delay(Duration rtt, const ControllerMetrics& metrics, uint16_t mtu, uint64_t bytes,
                                       Instant now);

  common::SlimOptional<uint64_t> max_rate_;  // a rate of 2^64 - 1 bytes a second is no limit either
  Instant prev_;
  uint64_t capacity_;
  uint64_t tokens_;
  uint64_t last_window_;
  uint16_t last_mtu_;
};

}  // namespace velk_proto::connection
