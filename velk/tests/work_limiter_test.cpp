// The receive work limiter: one cycle in 256 (and the first) is timed, the others allow what the
// smoothed time per message predicts fits into 50 microseconds.
#include <gtest/gtest.h>

#include "work_limiter.hpp"

namespace work_limiter_test_file {

namespace {

using common::Instant;
using std::chrono::microseconds;
using std::chrono::nanoseconds;
using velk::WorkLimiter;

const Instant t0 = Instant::from_nanos(1'000'000'000);

// One cycle of `items` messages taking `per_item` each.
void cycle(WorkLimiter& w, Instant& now, uint64_t items, nanoseconds per_item) {
  w.start_cycle(now);
  for (uint64_t i = 0; i < items; ++i) {
    now += per_item;
    w.record_work(1);
  }
  w.finish_cycle(now);
}

TEST(WorkLimiter, MeasuresTheFirstCycleThenPredicts) {
  WorkLimiter w(microseconds(50));
  Instant now = t0;
  EXPECT_EQ(w.mode(), WorkLimiter::Mode::Measure);
  w.start_cycle(now);
  EXPECT_TRUE(w.allow_work(now + microseconds(49)));
  EXPECT_FALSE(w.allow_work(now + microseconds(50)));
  w.record_work(10);
  w.finish_cycle(now + microseconds(10));  // 1 µs a message
  EXPECT_DOUBLE_EQ(w.smoothed_time_per_item(), 1000.0);
  EXPECT_EQ(w.allowed(), 50u);
  EXPECT_EQ(w.mode(), WorkLimiter::Mode::Historic);

  // Historic cycles count messages, not time.
  w.start_cycle(now);
  w.record_work(49);
  EXPECT_TRUE(w.allow_work(now + std::chrono::seconds(1)));
  w.record_work(1);
  EXPECT_FALSE(w.allow_work(now));
  w.finish_cycle(now);
}

TEST(WorkLimiter, EveryTwoHundredFiftySixthCycleIsMeasuredAndSmoothed) {
  WorkLimiter w(microseconds(50));
  Instant now = t0;
  cycle(w, now, 10, nanoseconds(1000));  // first: 1000 ns
  for (int i = 1; i < 256; ++i) {
    EXPECT_EQ(w.mode(), WorkLimiter::Mode::Historic) << i;
    cycle(w, now, 5, nanoseconds(99999));  // not measured: no effect on the estimate
  }
  EXPECT_EQ(w.mode(), WorkLimiter::Mode::Measure);
  cycle(w, now, 10, nanoseconds(9000));
  EXPECT_DOUBLE_EQ(w.smoothed_time_per_item(), (7 * 1000.0 + 9000.0) * 0.125);  // 2000 ns
  EXPECT_EQ(w.allowed(), 25u);
}

TEST(WorkLimiter, EmptyCyclesChangeNothingAndAllowanceStaysPositive) {
  struct Case {
    const char* name;
    nanoseconds per_item;
    uint64_t allowed;
  };
  for (const Case& c : {Case{"instant messages", nanoseconds(0), 50000}, Case{"slow messages", microseconds(500), 1}}) {
    SCOPED_TRACE(c.name);
    WorkLimiter w(microseconds(50));
    Instant now = t0;
    w.start_cycle(now);
    w.finish_cycle(now + microseconds(7));
    EXPECT_EQ(w.cycle(), 0) << "a cycle without messages does not count";
    EXPECT_EQ(w.mode(), WorkLimiter::Mode::Measure);
    cycle(w, now, 4, c.per_item);
    EXPECT_EQ(w.allowed(), c.allowed);
  }
}

}  // namespace

}  // namespace work_limiter_test_file
