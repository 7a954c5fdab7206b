#pragma once
// A per-source budget for log lines that a remote peer can trigger at will (forged or
// undeliverable messages): the first few of every second are logged, the rest only counted,
// and the count is reported with the next line that is logged again.
#include <cstdint>
#include <string_view>

#include "common/log.hpp"
#include "common/time.hpp"

namespace common::log {

class LogBudget {
 public:
  static constexpr uint32_t kPerSecond = 5;

  // Whether an event at `now` may be logged. When it may and events were held back before,
  // one line on `target` says how many, so that a flood shows as a count, not as silence.
  bool admit(Level level, std::string_view target, std::string_view message, Instant now) {
    if (in_window_ == 0 || now.saturating_since(window_start_) >= std::chrono::seconds(1)) {
      window_start_ = now;
      in_window_ = 0;
    }
    if (in_window_ >= kPerSecond) {
      ++suppressed_;
      return false;
    }
    ++in_window_;
    if (suppressed_ > 0) {
      ORV_LOG(level, target, "log lines suppressed: too many like the next one", kv("message", message),
              kv("suppressed", suppressed_));
      suppressed_ = 0;
    }
    return true;
  }

  uint64_t suppressed() const { return suppressed_; }

 private:
  Instant window_start_{};
  uint32_t in_window_ = 0;
  uint64_t suppressed_ = 0;
};

}  // namespace common::log
