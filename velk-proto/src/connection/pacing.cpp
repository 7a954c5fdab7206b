#include "velk-proto/connection/pacing.hpp"

#include <algorithm>
#include <chrono>

#include "common/log.hpp"
#include "common/num_cast.hpp"

namespace velk_proto::connection {

namespace {

constexpr const char* kPacingTarget = "velk_proto::connection::pacing";
constexpr uint64_t kBurstIntervalNs = 2'000'000;     // 2 ms of window per burst...
constexpr uint64_t kMaxBurstIntervalNs = 10'000'000;  // ...but no more than 10 ms of it
constexpr uint64_t kMinBurstPackets = 10;
constexpr uint64_t kMaxBurstPackets = 256;

using u128 = unsigned __int128;

uint64_t sat_u64(u128 v) { return v > UINT64_MAX ? UINT64_MAX : uint64_t(v); }

uint64_t rtt_ns(Duration rtt) { return rtt.count() > 0 ? uint64_t(rtt.count()) : 1; }

// A wait that rounds down to nothing is still a wait: a zero delay would set the pacing timer at
// `now`, where the bucket has gained nothing, so the sender would be held at the same instant
// again, forever on a clock that only moves when the timer is waited for (a virtual one).
Duration at_least_1ns(Duration::rep ns) { return Duration{std::max<Duration::rep>(ns, 1)}; }

}  // namespace

Pacer::Pacer(Duration rtt, uint64_t window, uint16_t mtu, Instant now, std::optional<uint64_t> max_rate)
    : max_rate_(max_rate),
      prev_(now),
      capacity_(optimal_capacity(window, rtt, mtu)),
      tokens_(capacity_),
      last_window_(window),
      last_mtu_(mtu) {}

uint64_t Pacer::optimal_capacity(uint64_t window, Duration rtt, uint16_t mtu) {
  const uint64_t r = rtt_ns(rtt);
  const uint64_t a = std::clamp(sat_u64(u128(window) * kBurstIntervalNs / r), kMinBurstPackets * mtu,
                                kMaxBurstPackets * mtu);
  const uint64_t b = std::max(sat_u64(u128(window) * kMaxBurstIntervalNs / r), uint64_t(mtu));
  return std::min(a, b);
}

uint64_t Pacer::cap_window(uint64_t window, Duration rtt, uint64_t max_rate) {
  const double secs = std::chrono::duration<double>(rtt).count();
  const uint64_t limit = std::max<uint64_t>(1, common::saturating_round<uint64_t>(secs * double(max_rate) / 1.25));
  return std::min(window, limit);
}

std::optional<Duration> Pacer::refill_delay(Duration rtt, const ControllerMetrics& metrics, uint16_t mtu,
                                            uint64_t bytes, Instant now) {
  uint64_t window = metrics.congestion_window;
  if (max_rate_) window = cap_window(window, rtt, *max_rate_);

  if (window != last_window_ || mtu != last_mtu_) {
    capacity_ = optimal_capacity(window, rtt, mtu);
    tokens_ = std::min(tokens_, capacity_);
    last_window_ = window;
    last_mtu_ = mtu;
  }

  // A controller that paces by itself overrides the bucket.
  if (metrics.pacer_capacity) {
    capacity_ = *metrics.pacer_capacity;
    tokens_ = std::min(tokens_, capacity_);
  }
  if (metrics.pacing_rate && *metrics.pacing_rate > 0 && capacity_ < bytes) {
    const double secs = double(bytes) / double(*metrics.pacing_rate);
    return at_least_1ns(common::saturating_cast<Duration::rep>(secs * 1e9));
  }

  // Above 2^32 bytes a window no longer needs pacing (and the arithmetic below would be lossy).
  if (bytes <= tokens_ || window >= (uint64_t(1) << 32)) return std::nullopt;

  Duration elapsed{};
  if (now < prev_) {
    ORV_WARN(kPacingTarget, "received a timestamp early than a previous recorded time, ignoring");
  } else {
    elapsed = now - prev_;
  }

  const double rtt_secs = double(rtt_ns(rtt)) / 1e9;
  const double elapsed_secs = std::chrono::duration<double>(elapsed).count();
  const uint64_t new_tokens = common::saturating_round<uint64_t>(double(window) * 1.25 * elapsed_secs / rtt_secs);
  tokens_ = new_tokens >= capacity_ - std::min(tokens_, capacity_) ? capacity_ : tokens_ + new_tokens;
  if (new_tokens > 0) prev_ = now;

  if (bytes <= tokens_) return std::nullopt;

  // Time until the bucket holds what is needed at 1.25 windows per RTT.
  const uint64_t missing = std::max(bytes, capacity_) - tokens_;
  const u128 unscaled = u128(rtt_ns(rtt)) * missing / std::max<uint64_t>(window, 1);
  const u128 scaled = unscaled / 5 * 4;
  const u128 lim = u128(std::numeric_limits<Duration::rep>::max());
  return at_least_1ns(Duration::rep(scaled > lim ? lim : scaled));
}

}  // namespace velk_proto::connection
