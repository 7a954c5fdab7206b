#include "velk-proto/connection/rtt.hpp"

#include <fmt/format.h>

#include "common/debug_fmt.hpp"
#include "common/fatal.hpp"

namespace velk_proto::connection {

void RttEstimator::update(Duration ack_delay, Duration sample) {
  latest = sample;
  min = std::min(min, sample);
  if (!smoothed) {
    smoothed = sample;
    var = sample / 2;
    min = sample;
    return;
  }
  // The ACK delay comes from the peer: only subtract it while the sample stays at or above the
  // minimum, and compare with a saturating sum so that no peer value can overflow.
  Duration adjusted = sample >= common::saturating_add(min, ack_delay) ? sample - ack_delay : sample;
  Duration var_sample = *smoothed > adjusted ? *smoothed - adjusted : adjusted - *smoothed;
  var = checked_add(checked_mul(var, 3), var_sample) / 4;
  smoothed = checked_add(checked_mul(*smoothed, 7), adjusted) / 8;
}

void RttEstimator::seed(Duration round_trip) {
  if (smoothed) return;
  latest = round_trip;
  var = round_trip / 2;
  min = round_trip;
}

std::string RttEstimator::debug() const {
  auto ns = [](Duration d) { return fmt::format("{}ns", d.count()); };
  return fmt::format("RttEstimator {{ latest: {}, smoothed: {}, var: {}, min: {} }}", ns(latest),
                     smoothed ? fmt::format("Some({})", ns(*smoothed)) : std::string("None"), ns(var), ns(min));
}

}  // namespace velk_proto::connection
