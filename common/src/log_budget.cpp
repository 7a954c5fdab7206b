#include "common/log_budget.hpp"

#include <utility>

#include "common/hash.hpp"

namespace common::log {

namespace {
constexpr uint64_t kSourceTweak = 0x6c6f672d73726321;  // "log-src!": apart from other keyed hashes
}  // namespace

void log_suppressed(Level level, std::string_view target, std::string_view message, uint64_t suppressed) {
  ORV_LOG(level, target, "log lines suppressed: too many like the next one", kv("message", message),
          kv("suppressed", suppressed));
}

bool SharedLogBudget::admit(Level level, std::string_view target, std::string_view message, Instant now) {
  if (!enabled(level, target)) return false;
  uint64_t held_back = 0;
  {
    std::lock_guard lock(mu_);
    if (!window_.take(now, kPerSecond, suppressed_ > 0 ? 2 : 1)) {
      ++suppressed_;
      return false;
    }
    held_back = std::exchange(suppressed_, 0);
  }
  if (held_back > 0) log_suppressed(level, target, message, held_back);
  return true;
}

bool SourceLogBudget::admit(const SocketAddr& source, Level level, std::string_view target, std::string_view message,
                            Instant now) {
  if (!enabled(level, target)) return false;
  uint64_t held_back = 0;
  {
    std::lock_guard lock(mu_);
    const IpAddr net = source.ip.source_network();
    const std::size_t slot = process_hash(net.bytes.data(), net.bytes.size(), kSourceTweak + uint64_t(net.family));
    RateWindow& window = windows_[slot % kWindows];
    // Under a flood every admitted line follows held-back ones: a count before each would double
    // the output, so the count waits for the next second's first line.
    const bool count = suppressed_ > 0 && total_.fresh(now);
    if (!window.take(now, kPerSecond) || !total_.take(now, kTotalPerSecond, count ? 2 : 1)) {
      ++suppressed_;
      return false;
    }
    if (count) held_back = std::exchange(suppressed_, 0);
  }
  // Logged outside the lock: the budget's lock is held for its counters only.
  if (held_back > 0) log_suppressed(level, target, message, held_back);
  return true;
}

}  // namespace common::log
