#include "orvanta-p2p/util/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "common/testing/eventually.hpp"

namespace {

using orvanta_p2p::util::ActiveTarget;
using orvanta_p2p::util::CpuUseMeter;
using orvanta_p2p::util::StreamReceives;
using orvanta_p2p::util::WorkerPool;

// `ticks` ticks of `used` cores; the number of running threads is `active` after the last of
// them and unchanged before it.
struct Step {
  double used;
  unsigned active;
  int ticks = 1;
  unsigned waits = 0;  // times the running threads waited for work in each of the ticks
  uint64_t receives = 0;  // UDP receives that returned datagrams in each of the ticks
  uint64_t full = 0;      // of them, those that filled their batch
  std::optional<uint64_t> deep;  // of those, the ones whose datagrams waited long (none: unknown)
  StreamReceives stream{};  // TCP stream receives in each of the ticks, and full ones
};

TEST(ActiveTarget, FollowsTheLoad) {
  constexpr int kBusy = ActiveTarget::kGrowTicks;
  struct Case {
    const char* name;
    unsigned workers;
    unsigned active;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"light load keeps one thread", 8, 1, {{0.0, 1}, {0.5, 1}, {0.89, 1, 10 * kBusy}}},
      {"a thread busy for a few ticks in a row gets company", 8, 1, {{0.95, 1, kBusy - 1}, {0.95, 2}}},
      {"a quieter tick between busy ones starts the count again",
       8,
       1,
       {{0.95, 1, kBusy - 1}, {0.5, 1}, {0.95, 1, kBusy - 1}, {0.95, 2}}},
      {"busy threads grow to two thirds use", 8, 2, {{1.95, 2, kBusy - 1}, {1.95, 3}, {2.95, 3, kBusy - 1}, {2.95, 5}}},
      {"never beyond the workers", 3, 3, {{3.0, 3, 2 * kBusy}}},
      {"one worker stays one", 1, 1, {{1.0, 1, 2 * kBusy}}},
  };
  for (const auto& c : cases) {
    ActiveTarget t{.workers = c.workers, .active = c.active};
    for (const auto& s : c.steps) {
      const unsigned before = t.active;
      for (int i = 1; i < s.ticks; ++i) ASSERT_EQ(t.next(s.used), before) << c.name << " at " << s.used;
      EXPECT_EQ(t.next(s.used), s.active) << c.name << " at " << s.used;
    }
  }
}

TEST(ActiveTarget, GrowsOnlyWhenTheBusyThreadsFallBehind) {
  constexpr int kBusy = ActiveTarget::kGrowTicks;
  constexpr unsigned kWaits = ActiveTarget::kBehindWaits;
  static_assert(int(kWaits) + 1 < kBusy);
  static_assert(5 * kBusy < ActiveTarget::kUdpReceivesToJudge && 50 * kBusy >= ActiveTarget::kUdpReceivesToJudge);
  static_assert(20 * kBusy >= ActiveTarget::kStreamReceivesToJudge && ActiveTarget::kMostlyFull == 2 && ActiveTarget::kDeepShare == 4);
  constexpr int kDeepRun = ActiveTarget::kDeepStreamStreaks * kBusy;  // ticks of deep stream queues that grow
  static_assert(ActiveTarget::kDeepStreamStreaks > 1);
  struct Case {
    const char* name;
    unsigned active;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"a whole core that runs dry now and then stays on one thread", 1, {{1.0, 1, 20 * kBusy, 1}}},
      {"one that never runs dry gets company", 1, {{1.0, 1, kBusy - 1, 0}, {1.0, 2}}},
      {"a few waits over a streak still count as behind",
       1,
       {{1.0, 1, int(kWaits), 1}, {1.0, 1, kBusy - int(kWaits) - 1, 0}, {1.0, 2}}},
      {"one wait too many starts a new streak",
       1,
       {{1.0, 1, int(kWaits) + 1, 1}, {1.0, 1, kBusy - int(kWaits) - 1, 0}, {1.0, 1, kBusy - 1, 0}, {1.0, 2}}},
      {"the allowance is per running thread",
       2,
       {{1.95, 2, int(kWaits), 2}, {1.95, 2, kBusy - int(kWaits) - 1, 0}, {1.95, 3}}},
      {"waits before a quieter tick do not count against the next streak",
       1,
       {{1.0, 1, kBusy - 1, 1}, {0.5, 1}, {1.0, 1, kBusy - 1, 0}, {1.0, 2}}},
      {"a thread that never runs dry but whose UDP receives never fill a batch keeps up",
       1,
       {{1.0, 1, 20 * kBusy, 0, 50, 0}}},
      {"nor when a full batch is rarer than one receive in the share",
       1,
       {{1.0, 1, 20 * kBusy, 0, 8 * ActiveTarget::kFullBatchShare + 1, 8}}},
      {"full batches one receive in the share show it falling behind",
       1,
       {{1.0, 1, kBusy - 1, 0, ActiveTarget::kFullBatchShare, 1}, {1.0, 2, 1, 0, ActiveTarget::kFullBatchShare, 1}}},
      {"full batches do not count when the thread ran dry meanwhile", 1, {{1.0, 1, 20 * kBusy, 1, 50, 50}}},
      {"a full batch in an earlier streak does not carry over",
       1,
       {{1.0, 1, kBusy - 1, 1, 50, 1}, {1.0, 1, 1, 1, 50, 0}, {1.0, 1, 20 * kBusy, 0, 50, 0}}},
      {"a trickle of UDP receives does not hold a thread that falls behind on other work",
       1,
       {{1.0, 1, kBusy - 1, 0, 5, 0}, {1.0, 2, 1, 0, 5, 0}}},
      {"receives of a quieter tick do not count in the next streak",
       1,
       {{0.5, 1, 1, 0, 50, 0}, {1.0, 1, kBusy - 1, 0}, {1.0, 2}}},
      {"full batches whose datagrams did not wait long keep up",
       1,
       {{1.0, 1, 20 * kBusy, 0, 50, 20, 20 / ActiveTarget::kDeepShare - 1}}},
      {"full batches that waited long one in the share fall behind",
       1,
       {{1.0, 1, kBusy - 1, 0, 50, 20, 20 / ActiveTarget::kDeepShare}, {1.0, 2, 1, 0, 50, 20, 20 / ActiveTarget::kDeepShare}}},
      {"mostly full batches fall behind however short their wait",
       1,
       {{1.0, 1, kBusy - 1, 0, 50, 50 / ActiveTarget::kMostlyFull + 1, 0}, {1.0, 2, 1, 0, 50, 50 / ActiveTarget::kMostlyFull + 1, 0}}},
      {"a tick that cannot say how long datagrams waited leaves full batches to judge alone",
       1,
       {{1.0, 1, kBusy - 1, 0, 50, 20, 0}, {1.0, 2, 1, 0, 50, 20}}},
      // A relay over TCP: its UDP receives (the targets' answers) keep up however far behind the
      // thread is on its TCP peers.
      {"stream receives that mostly fill their buffer and leave a deep queue streak after streak fall behind though UDP keeps up",
       1,
       {{1.0, 1, kDeepRun - 1, 0, 50, 0, 0, {20, 10, 3}}, {1.0, 2, 1, 0, 50, 0, 0, {20, 10, 3}}}},
      {"fewer such streaks (clients that queued while their tunnels were set up) do not",
       1,
       {{1.0, 1, kDeepRun - kBusy, 0, 50, 0, 0, {20, 10, 3}}, {1.0, 1, 20 * kBusy, 0, 50, 0, 0, {20, 10, 0}}}},
      {"nor a run of them broken by a quieter tick",
       1,
       {{1.0, 1, kDeepRun - kBusy, 0, 50, 0, 0, {20, 10, 3}},
        {0.5, 1},
        {1.0, 1, kDeepRun - 1, 0, 50, 0, 0, {20, 10, 3}},
        {1.0, 2, 1, 0, 50, 0, 0, {20, 10, 3}}}},
      {"stream receives that fill their buffer now and then keep up", 1, {{1.0, 1, 20 * kBusy, 0, 50, 0, 0, {20, 9, 9}}}},
      {"full stream receives that seldom leave much queued keep up", 1, {{1.0, 1, 20 * kBusy, 0, 50, 0, 0, {20, 20, 4}}}},
      {"too few stream receives to judge leave UDP to judge",
       1,
       {{1.0, 1, 20 * kBusy, 0, 50, 0, 0, {ActiveTarget::kStreamReceivesToJudge / kBusy - 1, 9, 9}}}},
      {"full stream receives do not count when the thread ran dry meanwhile", 1, {{1.0, 1, 20 * kBusy, 1, 50, 0, 0, {20, 20, 20}}}},
  };
  for (const auto& c : cases) {
    ActiveTarget t{.workers = 8, .active = c.active};
    for (const auto& s : c.steps) {
      const unsigned before = t.active;
      for (int i = 1; i < s.ticks; ++i)
        ASSERT_EQ(t.next(s.used, s.waits, s.receives, s.full, s.deep, s.stream), before) << c.name << " at " << s.used;
      EXPECT_EQ(t.next(s.used, s.waits, s.receives, s.full, s.deep, s.stream), s.active) << c.name << " at " << s.used;
    }
  }
}

TEST(ActiveTarget, ATrialOfOneThreadHoldsWhileTheOneKeepsUp) {
  ActiveTarget t{.workers = 8, .active = 2};
  for (int i = 1; i < ActiveTarget::kProbeTicks; ++i) ASSERT_EQ(t.next(1.2, 10), 2u);
  ASSERT_EQ(t.next(1.2, 10), 1u);
  // Alone it is a whole core busy, but it still runs dry: the trial holds and the wait resets.
  static_assert(20 * ActiveTarget::kGrowTicks > ActiveTarget::kProbeFail);
  for (int i = 0; i < 20 * ActiveTarget::kGrowTicks; ++i) ASSERT_EQ(t.next(1.0, 1), 1u) << i;
  EXPECT_EQ(t.probe_interval, ActiveTarget::kProbeTicks);
  // Once it falls behind, a second thread comes back.
  for (int i = 1; i < ActiveTarget::kGrowTicks; ++i) ASSERT_EQ(t.next(1.0, 0), 1u);
  EXPECT_EQ(t.next(1.0, 0), 2u);
}

TEST(ActiveTarget, ATrialOfOneThreadHoldsWhileItsUdpQueuesStayShort) {
  // Two threads relaying with hand-offs; alone, the one never runs dry but never finds a full
  // receive batch either.
  ActiveTarget t{.workers = 8, .active = 2};
  for (int i = 1; i < ActiveTarget::kProbeTicks; ++i) ASSERT_EQ(t.next(1.5, 10, 60, 0), 2u);
  ASSERT_EQ(t.next(1.5, 10, 60, 0), 1u);
  for (int i = 0; i < 20 * ActiveTarget::kGrowTicks; ++i) ASSERT_EQ(t.next(1.0, 0, 60, i % 20 == 0 ? 1 : 0), 1u) << i;
  EXPECT_EQ(t.probe_interval, ActiveTarget::kProbeTicks);
  // Its queues fill: a second thread comes back.
  for (int i = 1; i < ActiveTarget::kGrowTicks; ++i) ASSERT_EQ(t.next(1.0, 0, 60, 40), 1u);
  EXPECT_EQ(t.next(1.0, 0, 60, 40), 2u);
}

TEST(ActiveTarget, ThreadsThatKeepUpTryOneFewerHoweverBusyTheyRead) {
  struct Case {
    const char* name;
    unsigned workers;
    unsigned active;  // at first
    double used;
    unsigned waits;  // per tick
    unsigned after;  // running threads after kProbeTicks ticks
  };
  const std::vector<Case> cases = {
      {"two threads busy with hand-offs but running dry", 8, 2, 1.95, 10, 1},
      {"two threads well over one core, not all busy", 8, 2, 1.5, 0, 1},
      {"two threads busy and behind grow instead", 8, 2, 1.95, 0, 3},
      {"every worker busy and behind stays", 3, 3, 3.0, 0, 3},
  };
  for (const auto& c : cases) {
    ActiveTarget t{.workers = c.workers, .active = c.active};
    for (int i = 0; i < ActiveTarget::kProbeTicks; ++i) t.next(c.used, c.waits);
    EXPECT_EQ(t.active, c.after) << c.name;
  }
}

TEST(ActiveTarget, ShrinksOnlyAfterQuietTicksInARow) {
  ActiveTarget t{.workers = 8, .active = 3};
  for (int i = 1; i < ActiveTarget::kShrinkTicks; ++i) ASSERT_EQ(t.next(0.2), 3u);
  // A busier tick starts the count again.
  EXPECT_EQ(t.next(1.5), 3u);
  for (int i = 1; i < ActiveTarget::kShrinkTicks; ++i) ASSERT_EQ(t.next(0.2), 3u);
  EXPECT_EQ(t.next(0.2), 2u);
  for (int i = 0; i < 10 * ActiveTarget::kShrinkTicks; ++i) t.next(0.0);
  EXPECT_EQ(t.active, 1u);
}

TEST(ActiveTarget, TwoThreadsGoBackToOneThatCarriesTheLoadAtTwoThirds) {
  ActiveTarget t{.workers = 8, .active = 2};
  for (int i = 1; i < ActiveTarget::kShrinkTicks; ++i) ASSERT_EQ(t.next(0.66), 2u);
  EXPECT_EQ(t.next(0.66), 1u);
  // Nearly a whole core stays on two threads, until a trial of one.
  ActiveTarget busy{.workers = 8, .active = 2};
  for (int i = 1; i < ActiveTarget::kProbeTicks; ++i) ASSERT_EQ(busy.next(0.8), 2u);
  EXPECT_EQ(busy.next(0.8), 1u);
}

TEST(ActiveTarget, TriesOneFewerThreadAndWaitsLongerWhenTheLoadUndoesIt) {
  ActiveTarget t{.workers = 8, .active = 2};
  // Two threads a little over half busy each: more than the shrink rule lets go, so only a
  // trial shows whether one alone would do.
  auto light_until_trial = [&](int ticks) {
    for (int i = 1; i < ticks; ++i) ASSERT_EQ(t.next(1.2), 2u) << i;
    ASSERT_EQ(t.next(1.2), 1u);
  };
  auto overloaded_until_growth = [&] {
    for (int i = 1; i < ActiveTarget::kGrowTicks; ++i) ASSERT_EQ(t.next(1.0), 1u);
    ASSERT_EQ(t.next(1.0), 2u);
  };
  light_until_trial(ActiveTarget::kProbeTicks);
  // One alone is overloaded at once: back to two, and the next trial comes after twice the wait.
  overloaded_until_growth();
  light_until_trial(2 * ActiveTarget::kProbeTicks);
  overloaded_until_growth();
  light_until_trial(4 * ActiveTarget::kProbeTicks);
  // This time one thread carries it: the trial holds, and later ones wait the first interval again.
  for (int i = 0; i <= ActiveTarget::kProbeFail; ++i) ASSERT_EQ(t.next(0.6), 1u);
  EXPECT_EQ(t.probe_interval, ActiveTarget::kProbeTicks);
  // The wait never grows past its cap.
  ActiveTarget capped{.workers = 8, .active = 1, .probe_interval = ActiveTarget::kProbeMax, .since_probe = 0};
  for (int i = 0; i < ActiveTarget::kGrowTicks; ++i) capped.next(1.0);
  EXPECT_EQ(capped.active, 2u);
  EXPECT_EQ(capped.probe_interval, ActiveTarget::kProbeMax);
}

// Readings every 2 ms of a process clock that the kernel credits in lumps at its scheduler tick:
// the CPU milliseconds each reading adds cycle through `lumps`.
TEST(CpuUseMeter, ReadsTheUseThroughTheSchedulerTicksLumps) {
  struct Case {
    const char* name;
    std::vector<double> lumps;
    double cores;
  };
  const std::vector<Case> cases = {
      {"idle", {0}, 0.0},
      {"one busy thread credited every tick", {2}, 1.0},
      {"one busy thread credited every second tick", {0, 4}, 1.0},
      {"two busy threads credited every second tick", {0, 8}, 2.0},
      {"one busy thread credited every third tick", {0, 0, 6}, 1.0},
      {"half a core credited every second tick", {0, 2}, 0.5},
  };
  constexpr auto kTick = std::chrono::milliseconds(2);
  constexpr int kWarmUp = int(CpuUseMeter::kWindow / kTick);
  for (const auto& c : cases) {
    CpuUseMeter meter;
    auto wall = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    double cpu = 5.0;
    EXPECT_EQ(meter.add(wall, cpu), 0.0) << c.name;
    ActiveTarget at{.workers = 8, .active = 1};
    int grew_after = -1;
    for (int i = 0; i < 200; ++i) {
      wall += kTick;
      cpu += c.lumps[std::size_t(i) % c.lumps.size()] / 1000;
      const double used = meter.add(wall, cpu);
      if (i >= kWarmUp) {
        ASSERT_NEAR(used, c.cores, 0.01) << c.name << " at reading " << i;
      }
      if (at.next(used) > 1 && grew_after < 0) grew_after = i;
    }
    // Fed to the thread count, a saturated thread brings a second one in soon after the window
    // fills, however the kernel lumps its time; half a core never does.
    if (c.cores >= 1) EXPECT_TRUE(grew_after >= 0 && grew_after <= kWarmUp + ActiveTarget::kGrowTicks) << c.name << " " << grew_after;
    else EXPECT_EQ(grew_after, -1) << c.name;
  }
}

TEST(CpuUseMeter, ReadingsFarApartGiveTheUseBetweenThem) {
  CpuUseMeter meter;
  auto wall = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  EXPECT_EQ(meter.add(wall, 1.0), 0.0);
  EXPECT_NEAR(meter.add(wall + std::chrono::milliseconds(100), 1.03), 0.3, 1e-9);
  EXPECT_NEAR(meter.add(wall + std::chrono::milliseconds(200), 1.03), 0.0, 1e-9);
  // Readings closer together than the meter keeps in one window: the oldest go, and the rest
  // still read a steady core as one.
  for (int i = 1; i <= 60; ++i) {
    const double used =
        meter.add(wall + std::chrono::milliseconds(200) + std::chrono::microseconds(500 * i), 1.03 + 0.0005 * i);
    if (i >= 40) {
      EXPECT_NEAR(used, 1.0, 1e-6) << i;
    }
  }
}

using common::testing::eventually;

TEST(WorkerPool, IdleThreadsParkHandlersStillRunAndReleaseBringsAllBack) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  WorkerPool pool(io, 4);
  ASSERT_TRUE(eventually([&] { return pool.parked() == 3; })) << pool.parked();

  std::atomic<int> ran{0};
  for (int i = 0; i < 1000; ++i) boost::asio::post(io, [&] { ran.fetch_add(1); });
  EXPECT_TRUE(eventually([&] { return ran.load() == 1000; }));

  pool.release();
  EXPECT_TRUE(eventually([&] { return pool.parked() == 0; }));
  work.reset();
  pool.join();  // every thread left the runtime once its work ran out
  EXPECT_EQ(ran.load(), 1000);
}

TEST(WorkerPool, StoppedRuntimeEndsWithThreadsParked) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  WorkerPool pool(io, 3);
  ASSERT_TRUE(eventually([&] { return pool.parked() == 2; }));
  pool.release();
  io.stop();
  pool.join();
  EXPECT_EQ(pool.parked(), 0u);
}

}  // namespace
