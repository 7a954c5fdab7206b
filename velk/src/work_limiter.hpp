#pragma once
// Bounds the time one endpoint-driver poll spends receiving. One cycle in 256 (and the first) is
// timed; the others allow as many messages as the smoothed time per message predicts fit into
// the desired cycle time.
#include <cstdint>
#include <optional>

#include "common/time.hpp"

namespace velk {

class WorkLimiter {
 public:
  enum class Mode : uint8_t { Measure, Historic };

  explicit WorkLimiter(common::Duration desired_cycle_time) : desired_cycle_time_(desired_cycle_time) {}

  void start_cycle(common::Instant now);
  void record_work(uint64_t items) { completed_ += items; }
  bool allow_work(common::Instant now) const;
  void finish_cycle(common::Instant now);

  Mode mode() const { return mode_; }
  uint64_t allowed() const { return allowed_; }
  double smoothed_time_per_item() const { return smoothed_ns_; }
  uint16_t cycle() const { return cycle_; }

 private:
  common::Duration desired_cycle_time_;
  std::optional<common::Instant> start_time_;
  uint64_t completed_ = 0;
  uint64_t allowed_ = 0;
  double smoothed_ns_ = 0.0;
  uint16_t cycle_ = 0;
  Mode mode_ = Mode::Measure;
};

}  // namespace velk
