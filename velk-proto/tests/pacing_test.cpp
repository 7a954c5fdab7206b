/*
 * Drives the pacer's token bucket with hand-made instants, so each expected wait is exact
 * arithmetic rather than a measurement. Tests build a Pacer full at t0, drain it with on_transmit,
 * then ask delay whether the next packet may go; delay also refills the bucket and recomputes its
 * capacity, so the order of these calls decides what capacity, tokens and prev show afterwards. An
 * empty result means the packet may be sent now. The last test runs the same loop over a simulated
 * second and compares the bytes released with the rate.
 */
#include "velk-proto/connection/pacing.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "common/testing/log_capture.hpp"
#include "common/num_cast.hpp"

namespace pacing_test_file {

using namespace std::chrono_literals;
using namespace velk_proto::connection;

namespace {

const Instant t0 = Instant::from_nanos(1'000'000'000'000);

// Sets just the window, so the pacer derives rate and capacity from window and RTT itself; tests
// that want a controller's own figures fill in the other fields afterwards.
ControllerMetrics window_of(uint64_t w) {
  ControllerMetrics m;
  m.congestion_window = w;
  return m;
}

using common::testing::LogCapture;

}  // namespace

TEST(SaturatingCast, FloatToIntegerNeverOverflows) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(common::saturating_cast<uint64_t>(nan), 0u);
  EXPECT_EQ(common::saturating_cast<uint64_t>(inf), UINT64_MAX);
  EXPECT_EQ(common::saturating_cast<uint64_t>(-inf), 0u);
  EXPECT_EQ(common::saturating_cast<uint64_t>(-1.5), 0u);
  EXPECT_EQ(common::saturating_cast<uint64_t>(3.99), 3u);
  EXPECT_EQ(common::saturating_cast<uint64_t>(18446744073709551616.0), UINT64_MAX);  // 2^64
  EXPECT_EQ(common::saturating_cast<uint64_t>(18446744073709549568.0), 18446744073709549568u);  // largest below
  EXPECT_EQ(common::saturating_cast<uint64_t>(1e300), UINT64_MAX);
  EXPECT_EQ(common::saturating_cast<int64_t>(nan), 0);
  EXPECT_EQ(common::saturating_cast<int64_t>(-1.5), -1);
  EXPECT_EQ(common::saturating_cast<int64_t>(9223372036854775808.0), INT64_MAX);  // 2^63
  EXPECT_EQ(common::saturating_cast<int64_t>(-9223372036854775808.0), INT64_MIN);
  EXPECT_EQ(common::saturating_cast<int64_t>(-1e300), INT64_MIN);
  EXPECT_EQ(common::saturating_cast<uint8_t>(300.0), 255);
  EXPECT_EQ(common::saturating_cast<int8_t>(-300.0), -128);
  EXPECT_EQ(common::saturating_round<uint64_t>(2.5), 3u);
  EXPECT_EQ(common::saturating_round<uint64_t>(62999.999999999993), 63000u);
  EXPECT_EQ(common::saturating_round<uint64_t>(inf), UINT64_MAX);
}

TEST(Pacer, CapacityTable) {
  struct Case {
    uint64_t window;
    Duration rtt;
    uint16_t mtu;
    uint64_t want;
  };
  // Each result is the smaller of a and b. a is the window's share for 2 ms, held between 10 and
  // 256 MTU; b is its share for 10 ms, at least one MTU. Second row: 1,000,000 × 2 / 50 = 40000
  // and 1,000,000 × 10 / 50 = 200000, so 40000.
  const Case cases[] = {
      {12000, 100ms, 1200, 1200},          // a = 240 → 12000, b = max(1200, 1200)
      {1'000'000, 50ms, 1500, 40000},      // a = 40000 within [15000, 384000], b = 200000
      {100'000'000, 10ms, 1200, 307200},   // a capped at 256 MTU
      {12000, 0ns, 1200, 307200},          // a zero RTT counts as 1 ns
      {0, 100ms, 1200, 1200},              // b never below one MTU
      {UINT64_MAX, 1ns, 1452, 256 * 1452},
  };
  for (const Case& c : cases) EXPECT_EQ(Pacer::optimal_capacity(c.window, c.rtt, c.mtu), c.want) << c.window;
}

TEST(Pacer, DelayUntilTheBucketRefills) {
  Pacer p(100ms, 12000, 1200, t0, std::nullopt);
  EXPECT_EQ(p.capacity(), 1200u);
  EXPECT_EQ(p.tokens(), 1200u);
  EXPECT_FALSE(p.delay(100ms, window_of(12000), 1200, 1200, t0));
  p.on_transmit(1200);
  // 100 ms × 1200 / 12000 = 10 ms, × 4/5 = 8 ms.
  EXPECT_EQ(p.delay(100ms, window_of(12000), 1200, 1200, t0), 8ms);
  // After 8 ms, 12000 × 1.25 × 0.008 / 0.1 = 1200 tokens arrived.
  EXPECT_FALSE(p.delay(100ms, window_of(12000), 1200, 1200, t0 + 8ms));
  // A refill moves the reference time forward, so the same 8 ms cannot be credited twice.
  EXPECT_EQ(p.prev(), t0 + 8ms);
}

TEST(Pacer, AWaitNeverRoundsToNothing) {
  // A nanosecond's RTT (a virtual clock) and a large window: the missing bytes arrive within the
  // same nanosecond. The wait is one nanosecond, after which the bucket has refilled, never zero.
  const uint64_t window = uint64_t(1) << 31;
  // The window of 2^31 is still paced, whereas 2^32 in HugeWindowIsNotPaced is not.
  Pacer p(1ns, window, 1200, t0, std::nullopt);
  p.on_transmit(p.capacity());
  EXPECT_EQ(p.delay(1ns, window_of(window), 1200, 1200, t0), 1ns);
  EXPECT_FALSE(p.delay(1ns, window_of(window), 1200, 1200, t0 + 1ns));
  // The same at a controller's rate too high to wait for.
  ControllerMetrics m = window_of(window);
  m.pacer_capacity = 1000;
  m.pacing_rate = UINT64_MAX;
  EXPECT_EQ(p.delay(1ns, m, 1200, 1200, t0), 1ns);
}

TEST(Pacer, WindowChangeRecomputesCapacity) {
  Pacer p(100ms, 12000, 1200, t0, std::nullopt);
  p.on_transmit(600);
  // The 500 bytes fit the 600 tokens left, so nothing waits although the bucket grows to 40000 in
  // this call.
  EXPECT_FALSE(p.delay(50ms, window_of(1'000'000), 1200, 500, t0));
  EXPECT_EQ(p.capacity(), Pacer::optimal_capacity(1'000'000, 50ms, 1200));
  EXPECT_EQ(p.tokens(), 600u);  // tokens are not raised by a larger bucket
}

TEST(Pacer, HugeWindowIsNotPaced) {
  Pacer p(100ms, 12000, 1200, t0, std::nullopt);
  // The bucket is now empty, so a missing delay can come just from the window's size.
  p.on_transmit(1200);
  EXPECT_FALSE(p.delay(100ms, window_of(uint64_t(1) << 32), 1200, 1200, t0));
}

TEST(Pacer, ClockGoingBackwardsWarnsAndAddsNothing) {
  LogCapture& logs = LogCapture::start();
  Pacer p(100ms, 12000, 1200, t0, std::nullopt);
  p.on_transmit(1200);
  // No time is credited for the step back of 5 ms, so the wait is the same 8 ms as at t0.
  auto d = p.delay(100ms, window_of(12000), 1200, 1200, t0 - 5ms);
  EXPECT_EQ(d, 8ms);
  EXPECT_EQ(p.tokens(), 0u);
  EXPECT_EQ(logs.count("received a timestamp early than a previous recorded time, ignoring"), 1u);
  EXPECT_EQ(logs.count("velk_proto::connection::pacing"), 1u);
  EXPECT_EQ(logs.count("WARN"), 1u);
}

TEST(Pacer, MaxRateCapsTheWindow) {
  EXPECT_EQ(Pacer::cap_window(12000, 100ms, 10000), 800u);  // round(0.1 × 10000 / 1.25)
  EXPECT_EQ(Pacer::cap_window(12000, 1ns, 1), 1u);          // never below 1
  EXPECT_EQ(Pacer::cap_window(12000, 100ms, UINT64_MAX), 12000u);
  Pacer p(100ms, 12000, 1200, t0, 10000);
  p.on_transmit(1200);
  // The result is dropped; the call matters because it recomputes the capacity from the capped
  // window.
  p.delay(100ms, window_of(12000), 1200, 1200, t0);
  EXPECT_EQ(p.capacity(), Pacer::optimal_capacity(800, 100ms, 1200));
}

TEST(Pacer, ControllerSuppliedRateAndCapacity) {
  Pacer p(100ms, 12000, 1200, t0, std::nullopt);
  ControllerMetrics m = window_of(12000);
  m.pacer_capacity = 1000;
  m.pacing_rate = 1'000'000;  // 1 MB/s
  // 1200 bytes do not fit a 1000-byte bucket: 1.2 ms at the controller's rate.
  EXPECT_EQ(p.delay(100ms, m, 1200, 1200, t0), 1200us);
  // The 1200 tokens of the first bucket are cut to the controller's smaller capacity.
  EXPECT_EQ(p.capacity(), 1000u);
  EXPECT_EQ(p.tokens(), 1000u);
}

TEST(Pacer, ReleasesNoMoreThanTheRateOverASimulatedSecond) {
  struct Case {
    uint64_t window;
    Duration rtt;
    uint64_t packet;
  };
  const Case cases[] = {{120000, 100ms, 1200}, {12000, 20ms, 1200}, {3'000'000, 30ms, 1452}, {50000, 300ms, 100}};
  for (const Case& c : cases) {
    Pacer p(c.rtt, c.window, 1200, t0, std::nullopt);
    const ControllerMetrics m = window_of(c.window);
    Instant now = t0;
    uint64_t sent = 0;
    int steps = 0;
    // The step count bounds the loop should the clock stop advancing.
    while (now < t0 + 1s && ++steps < 1'000'000) {
      if (auto d = p.delay(c.rtt, m, 1200, c.packet, now)) {
        // Moving on by at least 1 µs keeps tiny waits from using up the step limit.
        now += std::max(*d, Duration(1us));
        continue;
      }
      p.on_transmit(c.packet);
      sent += c.packet;
    }
    const double elapsed = std::chrono::duration<double>(now - t0).count();
    // The bound is 1.25 windows per RTT, plus the full bucket at the start, plus one packet of
    // slack. For the first row the rate is 1.25 × 120000 / 0.1 = 1,500,000 bytes per second.
    const double bound = 1.25 * double(c.window) / std::chrono::duration<double>(c.rtt).count() * elapsed +
                         double(p.capacity()) + double(c.packet);
    EXPECT_LE(double(sent), bound) << c.window;
    EXPECT_GT(double(sent), 0.5 * bound) << c.window;  // and it does not starve
  }
}

}  // namespace pacing_test_file
