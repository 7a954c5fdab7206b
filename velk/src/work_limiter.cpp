/*
 * Bounds the work of one cycle by an item count learned from timing. A measuring cycle runs
 * against the clock and updates a smoothed cost per item, which gives the allowed count; historic
 * cycles compare only counts. Each cycle is started, checked while it works, then finished.
 */
#include "work_limiter.hpp"

#include <algorithm>
#include <limits>

#include "common/fatal.hpp"

namespace velk {

void WorkLimiter::start_cycle(common::Instant now) {
  completed_ = 0;
  if (mode_ == Mode::Measure) start_time_ = now;
}

bool WorkLimiter::allow_work(common::Instant now) const {
  if (mode_ == Mode::Historic) return completed_ < allowed_;
  if (!start_time_) common::fatal("work limiter used outside a cycle");
  return (now - *start_time_) < desired_cycle_time_;
}

void WorkLimiter::finish_cycle(common::Instant now) {
  // A cycle without work is not counted, so a measuring one stays measuring.
  if (completed_ == 0) return;
  if (mode_ == Mode::Measure) {
    if (!start_time_) common::fatal("work limiter used outside a cycle");
    const double elapsed = double(now.saturating_since(*start_time_).count());
    const double per_item = elapsed / double(completed_);
    // The first measurement is taken whole, later ones weigh one eighth: 800 smoothed and 1600
    // measured give 900, which allows 55 items in 50 microseconds.
    smoothed_ns_ = allowed_ == 0 ? per_item : (7.0 * smoothed_ns_ + per_item) * 0.125;
    smoothed_ns_ = std::max(smoothed_ns_, 1.0);
    const double allowed = double(desired_cycle_time_.count()) / smoothed_ns_;
    // Saturating conversion, at least one message per cycle.
    uint64_t n = allowed >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max() : uint64_t(allowed);
    allowed_ = std::max<uint64_t>(1, n);
    start_time_.reset();
  }
  ++cycle_;
  // One counted cycle in 256 is timed again.
  mode_ = (cycle_ & 0xff) == 0 ? Mode::Measure : Mode::Historic;
}

}  // namespace velk
