/*
 * Checks how a round-trip estimate starts, follows its samples and yields the base for the probe
 * timeout. The first update replaces the initial or seeded values outright; later ones mix in an
 * eighth of the new sample and a quarter of its deviation. The expected numbers therefore depend
 * on the order of the calls.
 */
#include "velk-proto/connection/rtt.hpp"

#include <gtest/gtest.h>

namespace rtt_test_file {

using namespace std::chrono_literals;
using velk_proto::connection::Duration;
using velk_proto::connection::RttEstimator;

TEST(RttEstimator, StartsFromTheInitialRtt) {
  RttEstimator rtt(333ms);
  EXPECT_FALSE(rtt.smoothed);
  EXPECT_EQ(rtt.latest, 333ms);
  EXPECT_EQ(rtt.var, Duration(166'500'000));
  EXPECT_EQ(rtt.min, 333ms);
  EXPECT_EQ(rtt.get(), 333ms);
  // The variation starts at half the initial RTT, so the base is 333 + 4 * 166.5 = 999.
  EXPECT_EQ(rtt.pto_base(), 999ms);
}

TEST(RttEstimator, FirstSampleThenSmoothedSample) {
  RttEstimator rtt(333ms);
  rtt.update(0ms, 100ms);
  EXPECT_EQ(rtt.smoothed, Duration(100ms));
  EXPECT_EQ(rtt.var, 50ms);
  EXPECT_EQ(rtt.min, 100ms);
  EXPECT_EQ(rtt.latest, 100ms);

  rtt.update(10ms, 120ms);  // adjusted 110 ms
  // The deviation is taken from the old smoothed value: (3 * 50 + |100 - 110|) / 4 = 40. Then
  // smoothed becomes (7 * 100 + 110) / 8 = 101.25.
  EXPECT_EQ(rtt.var, 40ms);
  EXPECT_EQ(rtt.smoothed, Duration(101'250'000));
  EXPECT_EQ(rtt.latest, 120ms);
  EXPECT_EQ(rtt.min, 100ms);
  EXPECT_EQ(rtt.get(), Duration(101'250'000));
}

TEST(RttEstimator, AckDelayOnlySubtractedWhileSampleStaysAboveMin) {
  struct Case {
    Duration ack_delay, sample, want_smoothed, want_var;
  };
  // After a first sample of 100 ms: smoothed 100, var 50, min 100.
  const Case cases[] = {
      {10ms, 120ms, Duration(101'250'000), 40ms},              // 120 >= 110: adjusted 110
      {10ms, 105ms, Duration(100'625'000), Duration(38'750'000)},  // 105 < 110: used as is
      {0ms, 100ms, 100ms, Duration(37'500'000)},
      // A peer's absurd delay neither overflows nor gets subtracted.
      {Duration::max(), 200ms, Duration(112'500'000), 62'500'000ns},
  };
  for (const Case& c : cases) {
    RttEstimator rtt(333ms);
    rtt.update(0ms, 100ms);
    rtt.update(c.ack_delay, c.sample);
    EXPECT_EQ(rtt.smoothed, c.want_smoothed) << c.sample.count();
    EXPECT_EQ(rtt.var, c.want_var) << c.sample.count();
  }
}

TEST(RttEstimator, MinTracksSmallestSample) {
  RttEstimator rtt(333ms);
  rtt.update(0ms, 100ms);
  rtt.update(0ms, 80ms);
  rtt.update(0ms, 90ms);
  EXPECT_EQ(rtt.min, 80ms);
}

TEST(RttEstimator, PtoBaseHasOneMillisecondFloor) {
  RttEstimator rtt(333ms);
  rtt.update(0ms, 40ms);
  rtt.var = 0ms;
  // Four times a zero variation is raised to 1 ms, giving 40 + 1.
  EXPECT_EQ(rtt.pto_base(), 41ms);
}

TEST(RttEstimator, SeedOnlyWithoutSmoothedValue) {
  RttEstimator rtt(333ms);
  rtt.seed(60ms);
  EXPECT_FALSE(rtt.smoothed);
  EXPECT_EQ(rtt.latest, 60ms);
  EXPECT_EQ(rtt.var, 30ms);
  EXPECT_EQ(rtt.min, 60ms);
  rtt.update(0ms, 100ms);
  rtt.seed(5ms);
  EXPECT_EQ(rtt.latest, 100ms);
  // The first real sample overwrote the seeded minimum of 60 ms instead of being compared with it,
  // and the later seed of 5 ms was ignored.
  EXPECT_EQ(rtt.min, 100ms);
}

TEST(RttEstimatorDeathTest, OverflowOfOwnArithmeticIsFatal) {
  EXPECT_DEATH(velk_proto::connection::checked_add(Duration::max(), 1ns), "overflow when adding durations");
  EXPECT_DEATH(velk_proto::connection::checked_mul(Duration::max() / 2, 3), "overflow when multiplying duration by scalar");
  // The variation starts at about a quarter of the maximum. Four times that still fits, but adding
  // the initial RTT does not.
  RttEstimator rtt(Duration::max() / 2);
  EXPECT_DEATH((void)rtt.pto_base(), "overflow when");
}

}  // namespace rtt_test_file
