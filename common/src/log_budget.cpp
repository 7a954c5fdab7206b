#include "common/log_budget.hpp"

#include <cstring>
#include <utility>

#include "common/hash.hpp"

namespace common::log {

namespace {

// The source a window stands for: an IPv4 address, or the first 64 bits of an IPv6 one.
uint64_t source_key(const SocketAddr& source) {
  const IpAddr ip = source.ip.to_canonical();
  if (ip.is_v4()) return uint64_t(1) << 32 | ip.v4_u32();
  uint64_t prefix = 0;
  std::memcpy(&prefix, ip.bytes.data(), sizeof prefix);
  return prefix;
}

constexpr uint64_t kSourceTweak = 0x6c6f672d73726321;  // "log-src!": apart from other keyed hashes

}  // namespace

void log_suppressed(Level level, std::string_view target, std::string_view message, uint64_t suppressed) {
  ORV_LOG(level, target, "log lines suppressed: too many like the next one", kv("message", message),
          kv("suppressed", suppressed));
}

bool SourceLogBudget::admit(const SocketAddr& source, Level level, std::string_view target, std::string_view message,
                            Instant now) {
  if (!enabled(level, target)) return false;
  uint64_t held_back = 0;
  {
    std::lock_guard lock(mu_);
    RateWindow& window = windows_[process_hash_u64(source_key(source), kSourceTweak) % kWindows];
    if (!window.take(now, kPerSecond) || !total_.take(now, kTotalPerSecond)) {
      ++suppressed_;
      return false;
    }
    held_back = std::exchange(suppressed_, 0);
  }
  // Logged outside the lock: the budget's lock is held for its counters only.
  if (held_back > 0) log_suppressed(level, target, message, held_back);
  return true;
}

}  // namespace common::log
