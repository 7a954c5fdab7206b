#include "velk-proto/connection/cubic.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace cubic_test_file {

using namespace std::chrono_literals;
using namespace velk_proto::connection;

namespace {

constexpr uint16_t kMtu = 1200;

class CubicTest : public ::testing::Test {
 protected:
  std::shared_ptr<CubicConfig> config = std::make_shared<CubicConfig>(12000);
  Instant t0 = Instant::from_nanos(1'000'000'000'000);
  std::unique_ptr<Controller> controller = config->build(t0, kMtu);
  Cubic& cubic = dynamic_cast<Cubic&>(*controller);
  RttEstimator rtt{100ms};

  void loss(Instant now, Instant sent, bool persistent = false, bool ecn = false) {
    cubic.on_congestion_event(now, sent, persistent, ecn, 1200, 0);
  }
};

// RFC 9438 figures, written out here independently of the controller.
double k_of(double w_max, double mtu) { return std::cbrt(w_max / mtu * (1.0 - 0.7) / 0.4); }

}  // namespace

TEST_F(CubicTest, FreshControllerIsInSlowStart) {
  EXPECT_EQ(cubic.window(), 12000u);
  EXPECT_EQ(cubic.initial_window(), 12000u);
  EXPECT_EQ(cubic.state().ssthresh, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(cubic.current_mtu(), kMtu);
  for (int i = 0; i < 100; ++i) cubic.on_ack(t0 + 1ms * i, t0, 1200, i, false, rtt);
  EXPECT_EQ(cubic.window(), 12000u + 100 * 1200);
  EXPECT_FALSE(cubic.state().recovery_start_time);
  auto m = cubic.metrics();
  EXPECT_EQ(m.congestion_window, cubic.window());
  EXPECT_EQ(m.ssthresh, std::numeric_limits<uint64_t>::max());
  EXPECT_FALSE(m.pacing_rate);
  EXPECT_FALSE(m.pacer_capacity);
}

TEST_F(CubicTest, AppLimitedAcksDoNotGrowTheWindow) {
  cubic.on_ack(t0 + 1ms, t0, 1200, 0, true, rtt);
  EXPECT_EQ(cubic.window(), 12000u);
}

TEST_F(CubicTest, CongestionEventSequence) {
  struct Step {
    uint64_t window_before;
    double want_w_max;
    uint64_t want_window;
  };
  // Event 1 at 100000 with w_max 0; event 2 at 90000, below w_max: fast convergence 0.85 × 90000.
  const Step steps[] = {{100000, 100000.0, 70000}, {90000, 76500.0, 63000}, {80000, 80000.0, 56000}};
  Instant now = t0;
  for (const Step& s : steps) {
    now += 1s;
    cubic.state_mut().window = s.window_before;
    loss(now, now - 1ms);
    EXPECT_DOUBLE_EQ(cubic.state().w_max, s.want_w_max);
    EXPECT_EQ(cubic.window(), s.want_window);
    EXPECT_EQ(cubic.state().ssthresh, s.want_window);
    EXPECT_EQ(cubic.state().recovery_start_time, now);
    EXPECT_DOUBLE_EQ(cubic.state().k, k_of(s.want_w_max, kMtu));
  }
  EXPECT_NEAR(k_of(100000, 1200), 3.97, 0.005);
}

TEST_F(CubicTest, LossesOfTheCurrentEpochAreIgnored) {
  cubic.state_mut().window = 100000;
  loss(t0 + 1s, t0);
  loss(t0 + 2s, t0 + 1s);  // sent at the epoch start: same epoch
  loss(t0 + 2s, t0 + 500ms);
  EXPECT_EQ(cubic.window(), 70000u);
  loss(t0 + 3s, t0 + 1s + 1ns);  // sent after the epoch began: a new event
  EXPECT_EQ(cubic.window(), 49000u);
}

TEST_F(CubicTest, PersistentCongestionCollapsesToTwoSegments) {
  cubic.state_mut().window = 100000;
  loss(t0 + 1s, t0, /*persistent=*/true);
  EXPECT_EQ(cubic.window(), 2400u);
  EXPECT_FALSE(cubic.state().recovery_start_time);
  EXPECT_DOUBLE_EQ(cubic.state().w_max, 70000.0);
  EXPECT_EQ(cubic.state().ssthresh, 49000u);
  EXPECT_EQ(cubic.state().cwnd_inc, 0u);
  // Below ssthresh again: slow start.
  cubic.on_ack(t0 + 2s, t0 + 1s, 1200, 1, false, rtt);
  EXPECT_EQ(cubic.window(), 3600u);
}

TEST_F(CubicTest, SpuriousEventRestoresTheSavedState) {
  cubic.state_mut().window = 100000;
  const Cubic::State before = cubic.state();
  loss(t0 + 1s, t0);
  ASSERT_TRUE(cubic.pre_congestion_state());
  cubic.on_spurious_congestion_event();
  EXPECT_EQ(cubic.state(), before);
  EXPECT_FALSE(cubic.pre_congestion_state());
}

TEST_F(CubicTest, SpuriousUndoAfterEcnEventRestoresNothing) {
  cubic.state_mut().window = 100000;
  loss(t0 + 1s, t0, false, /*ecn=*/true);
  EXPECT_FALSE(cubic.pre_congestion_state());
  cubic.on_spurious_congestion_event();
  EXPECT_EQ(cubic.window(), 70000u);
}

TEST_F(CubicTest, SpuriousUndoKeepsALargerCurrentWindow) {
  cubic.state_mut().window = 10000;
  loss(t0 + 1s, t0);
  cubic.state_mut().window = 20000;
  cubic.on_spurious_congestion_event();
  EXPECT_EQ(cubic.window(), 20000u);
  EXPECT_FALSE(cubic.pre_congestion_state());
}

// Events that follow one another before an undo or confirmation keep the state from before the
// first: an undo of them all returns there.
TEST_F(CubicTest, UndoReturnsToTheStateBeforeTheFirstUnresolvedEvent) {
  cubic.state_mut().window = 100000;
  const Cubic::State before = cubic.state();
  loss(t0 + 1s, t0);
  loss(t0 + 2s, t0 + 1s + 1ns);
  ASSERT_EQ(cubic.window(), 49000u);
  EXPECT_EQ(cubic.pre_congestion_state(), before);
  cubic.on_spurious_congestion_event();
  EXPECT_EQ(cubic.state(), before);
}

TEST_F(CubicTest, ConfirmedOrCeMarkedEventsAreNotUndone) {
  for (bool ecn_after : {false, true}) {
    SCOPED_TRACE(ecn_after);
    Cubic c(config, kMtu);
    c.state_mut().window = 100000;
    c.on_congestion_event(t0 + 1s, t0, false, false, 1200, 0);
    if (ecn_after) c.on_congestion_event(t0 + 2s, t0 + 1s + 1ns, false, true, 0, 1);
    else c.on_congestion_confirmed();
    EXPECT_FALSE(c.pre_congestion_state());
    const uint64_t w = c.window();
    c.on_spurious_congestion_event();
    EXPECT_EQ(c.window(), w);
  }
}

// The Reno-friendly estimate starts at the reduced window even when fast convergence lowered
// w_max, grows by 3 (1 - β) / (1 + β) segments per round trip up to the window before the
// reduction, and by one segment per round trip beyond it (RFC 9438, section 4.3).
TEST_F(CubicTest, RenoFriendlyEstimateAfterFastConvergence) {
  const double mtu = kMtu, prior = 90000, epoch = 63000, alpha = 3 * (1 - 0.7) / (1 + 0.7);
  auto w_est = [&](double rtts) {
    const double to_prior = (prior - epoch) / (alpha * mtu);
    return rtts <= to_prior ? epoch + alpha * mtu * rtts : prior + mtu * (rtts - to_prior);
  };
  for (Duration t : {Duration(1s), Duration(6s)}) {
    SCOPED_TRACE(t.count());
    Cubic c(config, kMtu);
    c.state_mut().w_max = 100000;
    c.state_mut().window = 90000;
    c.on_congestion_event(t0, t0 - 1ms, false, false, 1200, 0);
    ASSERT_EQ(c.window(), 63000u);
    ASSERT_DOUBLE_EQ(c.state().w_max, 76500.0);
    const double k = k_of(76500, mtu);
    const double rtts = std::chrono::duration<double>(t).count() / 0.1;
    ASSERT_GT(w_est(rtts), 0.4 * std::pow(std::chrono::duration<double>(t).count() + 0.1 - k, 3) * mtu + 76500);
    c.on_ack(t0 + t, t0 + 1ms, 1200, 1, false, rtt);
    EXPECT_EQ(c.window(), 63000u + kMtu);
    EXPECT_EQ(c.state().cwnd_inc, uint64_t(w_est(rtts) - 63000.0) - kMtu);
  }
}

TEST_F(CubicTest, MtuUpdateRaisesTheFloor) {
  cubic.state_mut().window = 100000;
  loss(t0 + 1s, t0, true);
  ASSERT_EQ(cubic.window(), 2400u);
  cubic.on_mtu_update(1452);
  EXPECT_EQ(cubic.window(), 2904u);
  EXPECT_EQ(cubic.current_mtu(), 1452u);
  cubic.on_mtu_update(1200);
  EXPECT_EQ(cubic.window(), 2904u);
}

TEST_F(CubicTest, AvoidanceIncrementFollowsTheCubicCurve) {
  cubic.state_mut().window = 100000;
  loss(t0, t0 - 1ms);
  // One ACK one second into the epoch, RTT 100 ms.
  cubic.on_ack(t0 + 1s, t0 + 10ms, 1200, 7, false, rtt);
  const double k = k_of(100000, kMtu);
  const double w_cubic = 0.4 * std::pow(1.1 - k, 3) * kMtu + 100000.0;
  const double w_est = 0.7 * 100000.0 + 3 * (1 - 0.7) / (1 + 0.7) * kMtu * 1.0 / 0.1;
  ASSERT_LT(w_est, w_cubic);
  const auto want_inc = uint64_t((w_cubic - 70000.0) / 70000.0 * kMtu);
  EXPECT_EQ(cubic.state().cwnd_inc, want_inc);
  EXPECT_EQ(cubic.window(), 70000u);
}

TEST_F(CubicTest, RenoFriendlyEstimateWinsEarlyInAShallowEpoch) {
  // A small w_max makes the cubic curve flat; the Reno estimate jumps the window at once, but
  // never by more than one segment per acknowledgement.
  cubic.state_mut().window = 3000;
  loss(t0, t0 - 1ms);  // window 2400 (floor), w_max 3000
  cubic.on_ack(t0 + 5s, t0 + 1ms, 1200, 1, false, rtt);
  EXPECT_EQ(cubic.window(), 2400u + kMtu);
}

TEST_F(CubicTest, AckClockGrowthIsMonotonicAndAtMostOneSegmentPerAck) {
  cubic.state_mut().window = 100000;
  loss(t0, t0 - 1ms);
  uint64_t prev = cubic.window();
  // 10 s of acknowledgements, one per millisecond.
  for (int i = 1; i <= 10000; ++i) {
    const Instant now = t0 + 1ms * i;
    cubic.on_ack(now, now - 100ms, 1200, i, false, rtt);
    const uint64_t w = cubic.window();
    ASSERT_GE(w, prev);
    ASSERT_LE(w - prev, kMtu);
    prev = w;
  }
  // Past k (≈ 3.97 s) the window has climbed back above w_max.
  EXPECT_GT(cubic.window(), 100000u);
}

TEST_F(CubicTest, ExtremeValuesSaturateInsteadOfOverflowing) {
  // A zero RTT (t / r unbounded) and a window near 2^64: every conversion must saturate.
  RttEstimator zero(0ns);
  cubic.state_mut().window = std::numeric_limits<uint64_t>::max() - 5;
  cubic.state_mut().ssthresh = 0;
  cubic.state_mut().recovery_start_time = t0;
  cubic.state_mut().w_max = 1e300;
  cubic.state_mut().cwnd_inc = std::numeric_limits<uint64_t>::max() - 1;
  cubic.on_ack(t0 + 1s, t0 + 1ms, 1200, 1, false, zero);
  EXPECT_EQ(cubic.window(), std::numeric_limits<uint64_t>::max());
  cubic.on_ack(t0 + 1s, t0 + 1ms, 1200, 2, false, zero);  // t = 0 as well: 0 / 0 must not poison anything
  cubic.on_congestion_event(t0 + 2s, t0 + 1s, false, false, 0, 3);
  EXPECT_EQ(cubic.window(), uint64_t(std::round(double(std::numeric_limits<uint64_t>::max()) * 0.7)));
  cubic.on_mtu_update(65535);
}

TEST_F(CubicTest, CloneSharesConfigAndCopiesState) {
  cubic.state_mut().window = 100000;
  loss(t0 + 1s, t0);
  auto copy = controller->clone_box();
  auto& c = dynamic_cast<Cubic&>(*copy);
  EXPECT_EQ(c.state(), cubic.state());
  EXPECT_EQ(c.initial_window(), 12000u);
  c.on_mtu_update(9000);
  EXPECT_EQ(cubic.current_mtu(), kMtu);
}

TEST_F(CubicTest, DebugForm) {
  EXPECT_EQ(controller->debug(),
            "Cubic { config: CubicConfig { initial_window: 12000 }, current_mtu: 1200, state: State { k: 0.0, "
            "w_max: 0.0, cwnd_inc: 0, window: 12000, ssthresh: 18446744073709551615, recovery_start_time: None }, "
            "pre_congestion_state: None }");
}

TEST(CubicConfig, BuildWithoutSharedOwnership) {
  CubicConfig local(5000);
  auto c = local.build(Instant{}, 1300);
  EXPECT_EQ(c->window(), 5000u);
  EXPECT_EQ(c->initial_window(), 5000u);
}

}  // namespace cubic_test_file
